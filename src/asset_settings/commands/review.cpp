/*
 * Checks a draft of the asset settings against the current view and works out what saving it would
 * change. prepare_review first refuses drafts that are out of date or alter protected history,
 * then fills in the fields the user can't set, and only then derives the limits, the Make
 * settings, the widenings and the change flags. The result is kept in the registry with the
 * binding, listing, time and workflow revision it rests on. Applying compares those with the state
 * of that moment, so a new input to the review needs a matching check there.
 */
#include "asset_settings/commands/review.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/rfq/policy/decimal.hpp"
#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"
#include "util/ids.hpp"
#include "util/json/json.hpp"

namespace asset_settings::commands {

namespace decimal = agent::rfq::policy::decimal;

namespace review_detail {

// A cap's exact value; none when the text is not a decimal or is negative.
std::optional<decimal::Rational> cap_value(std::string_view text) {
  auto value = decimal::signed_(text);
  if (!value || *value < 0) return std::nullopt;
  return std::move(*value);
}

bool listed_in(const std::vector<std::string>& listed, std::string_view symbol) {
  return std::ranges::find(listed, symbol) != listed.end();
}

// The draft keeps the observed and delisted history, and drops a symbol from the delisted set
// only when it is listed and enabled on a lane by its own entry.
bool relisting_holds(const Saved& current, const Saved& draft, const std::vector<std::string>& listed) {
  if (draft.observed_assets != current.observed_assets) return false;
  // std::ranges::includes needs both sides sorted. It holds when the draft's set is a subset of
  // the current one, so a draft can remove delisted symbols but not add any.
  if (!std::ranges::includes(current.delisted_assets, draft.delisted_assets)) return false;
  for (const auto& symbol : current.delisted_assets) {
    if (draft.delisted_assets.contains(symbol)) continue;
    if (!listed_in(listed, symbol)) return false;
    const auto entry = draft.assets.find(symbol);
    if (entry == draft.assets.end() || !(entry->second.quote_sheets || entry->second.custom_quotes)) {
      return false;
    }
  }
  return true;
}

// The first unlisted asset whose entry switches on a lane its current entry does not have on.
std::optional<std::string> newly_enabled_unlisted(const Saved& current, const Saved& draft,
                                                  const std::vector<std::string>& listed) {
  for (const auto& [symbol, entry] : draft.assets) {
    if (listed_in(listed, symbol)) continue;
    const auto found = current.assets.find(symbol);
    // A null pointer stands for no current entry, in which case a lane switched on in the draft
    // counts as new. An unlisted asset whose lanes were already on may keep them.
    const Asset* before = found == current.assets.end() ? nullptr : &found->second;
    if ((entry.quote_sheets && (!before || !before->quote_sheets)) ||
        (entry.custom_quotes && (!before || !before->custom_quotes))) {
      return symbol;
    }
  }
  return std::nullopt;
}

// What the review takes from the current document whatever the draft says.
void complete(Saved& draft, const Saved& current) {
  // Whatever the draft sent in these fields is overwritten, so a review can't acknowledge the
  // migration or rewrite the caps kept from before it.
  draft.migration_acknowledged = current.migration_acknowledged;
  draft.new_custom_asset_max_size = current.new_custom_asset_max_size;
  for (auto& [symbol, entry] : draft.assets) {
    const Asset before = current.asset(symbol);
    entry.pre_migration_sheet_cap = before.pre_migration_sheet_cap;
    entry.pre_migration_custom_cap = before.pre_migration_custom_cap;
  }
}

// The symbols of the sheet rows that the current document lets the sheet lane quote and the
// draft does not, in row order.
std::vector<std::string> pulled(const core::AppSnapshot& snapshot, const Saved& current,
                                const Saved& draft) {
  std::vector<std::string> out;
  for (const auto& row : snapshot.market.sheets) {
    if (current.allows_sheet(row.symbol) && !draft.allows_sheet(row.symbol)) out.push_back(row.symbol);
  }
  return out;
}

}  // namespace review_detail

const util::json::Record<Widening>& json_record(util::json::Tag<Widening>) {
  static const auto record = util::json::Record<Widening>("Widening")
                                 .required("asset", &Widening::asset)
                                 .required("lane", &Widening::lane)
                                 .required("was", &Widening::was)
                                 .required("willBe", &Widening::will_be);
  return record;
}

// makeSettings alone is optional, because prepare_review sets it only when the implied settings
// differ from the current ones.
const util::json::Record<Review>& json_record(util::json::Tag<Review>) {
  static const auto record =
      util::json::Record<Review>("Review")
          .required("token", &Review::token)
          .required("accountId", &Review::account_id)
          .required("draft", &Review::draft)
          .required("sheetLimits", &Review::sheet_limits)
          .optional("makeSettings", &Review::make_settings)
          .required("configurationRevision", &Review::configuration_revision)
          .required("widenings", &Review::widenings)
          .required("pullsSheetQuotes", &Review::pulls_sheet_quotes)
          .required("sheetChanged", &Review::sheet_changed)
          .required("customChanged", &Review::custom_changed);
  return record;
}

// Compares caps lane by lane for the lanes the draft leaves on. The set joins the listing with
// both documents, so a symbol that has an entry but is no longer listed is still compared, once,
// and the result comes out in symbol order.
std::vector<Widening> widenings(const Saved& current, const Saved& draft,
                                const std::vector<std::string>& listed) {
  std::set<std::string> symbols(listed.begin(), listed.end());
  for (const auto& [symbol, entry] : current.assets) symbols.insert(symbol);
  for (const auto& [symbol, entry] : draft.assets) symbols.insert(symbol);

  std::vector<Widening> out;
  // Caps are compared as exact numbers, not as text: from 100 to 250 is a widening, from 100 to
  // 100.0 is not. When the old cap can't be read there is no reference, and any readable new cap
  // counts as a widening.
  const auto compare = [&](const std::string& symbol, std::string_view lane, std::string was,
                           std::string will_be) {
    const auto next = review_detail::cap_value(will_be);
    if (!next) return;
    const auto reference = review_detail::cap_value(was);
    if (reference && *next <= *reference) return;
    out.push_back(Widening{symbol, std::string(lane), std::move(was), std::move(will_be)});
  };
  for (const auto& symbol : symbols) {
    const Asset before = current.asset(symbol);
    if (draft.allows_sheet(symbol)) {
      // While the sheet lane is off, the reference is the cap kept from before the migration. With
      // 50 kept, switching on at 80 is reported as 50 to 80, and switching on at 50 is not
      // reported.
      std::string was = before.pre_migration_sheet_cap;
      if (current.allows_sheet(symbol)) was = current.sheet_cap(symbol).value_or(std::string());
      compare(symbol, kSheetLane, std::move(was), draft.sheet_cap(symbol).value_or(std::string()));
    }
    if (draft.asset(symbol).custom_quotes) {
      // The same rule for the custom lane, decided by the entry's own flag.
      std::string was = before.custom_quotes ? current.custom_cap(symbol) : before.pre_migration_custom_cap;
      compare(symbol, kCustomLane, std::move(was), draft.custom_cap(symbol));
    }
  }
  return out;
}

// Derives the Make limits that match the draft's custom lane. Assets still on keep their place and
// new ones follow: with B, A, C allowed and A, B, D on in the draft, the result is B, A, D.
// Keeping the order means an unchanged selection compares equal and asks for no Make draft.
lane_b::make::types::MakeSettings implied_make_settings(lane_b::make::types::MakeSettings settings,
                                                       const Saved& draft) {
  std::vector<std::string> allowed;
  for (const auto& symbol : settings.limits.allowed_assets) {
    if (draft.asset(symbol).custom_quotes) allowed.push_back(symbol);
  }
  for (const auto& [symbol, entry] : draft.assets) {
    if (entry.custom_quotes && !review_detail::listed_in(allowed, symbol)) allowed.push_back(symbol);
  }
  // With no asset left on the custom lane there is no cap to take a maximum from, so max_size
  // stays as it is.
  if (!allowed.empty()) {
    std::optional<decimal::Rational> largest;
    std::string largest_text;
    for (const auto& symbol : allowed) {
      const std::string cap = draft.custom_cap(symbol);
      auto value = decimal::signed_(cap);
      if (!value) continue;
      // On a tie the later symbol's text wins, so caps 10, 25 and 25.0 leave 25.0 as the text.
      if (!largest || *value >= *largest) {
        largest = std::move(*value);
        largest_text = cap;
      }
    }
    if (largest) {
      const auto current = decimal::signed_(settings.limits.max_size);
      // Compared by value, so an existing 25 isn't rewritten as 25.0, which would make the
      // settings look changed. A current size that can't be read is replaced.
      if (!current || *current != *largest) settings.limits.max_size = largest_text;
    }
  }
  settings.limits.allowed_assets = std::move(allowed);
  return settings;
}

boost::asio::awaitable<util::Result<Review>> prepare_review(const Services& services,
                                                            std::string account_id, Saved draft) {
  using namespace review_detail;
  auto viewed = co_await view(services);
  if (!viewed) co_return util::fail(std::move(viewed.error()));
  const View& now = viewed->first;
  const Saved& current = now.preferences;
  const std::vector<std::string>& listed = now.catalog;

  // A draft based on an older revision would undo whatever was saved since.
  if (account_id != now.account_id || draft.revision != current.revision) {
    co_return util::fail(std::string(kChangedBeforeReviewing));
  }
  // apply_make_settings accepts only a draft staged for this review, or none, so one that is
  // already waiting has to be dealt with first.
  if (now.make.settings_draft) co_return util::fail(std::string(kMakeDraftStaged));
  if (auto valid = draft.validate(); !valid) co_return util::fail(std::move(valid.error()));
  if (!relisting_holds(current, draft, listed)) co_return util::fail(std::string(kRelisting));
  if (auto symbol = newly_enabled_unlisted(current, draft, listed)) {
    co_return util::fail(*symbol + std::string(kNoLongerListed));
  }
  // The draft may clear symbols from this list but not add one that the current document doesn't
  // have.
  for (const auto& symbol : draft.needs_cap_review) {
    if (std::ranges::find(current.needs_cap_review, symbol) == current.needs_cap_review.end()) {
      co_return util::fail(std::string(kNewMigrationException));
    }
  }
  // Comes before the comparisons and the storing below, so they all work on the completed draft.
  complete(draft, current);

  Review review;
  auto sheet_limits = draft.sheet_limits(listed);
  if (!sheet_limits) co_return util::fail(std::move(sheet_limits.error()));
  review.sheet_limits = std::move(*sheet_limits);
  const lane_b::make::types::MakeSettings implied = implied_make_settings(now.make.settings, draft);

  auto token = util::ids::secret();
  if (!token) co_return util::fail(std::string(kCouldNotCreateReview));
  review.token = std::move(*token);
  review.widenings = widenings(current, draft, listed);
  {
    // The core lock covers only the reading of the sheet rows; the block releases it before the
    // rest of the review is built.
    auto guard = co_await services.core->mutex.lock();
    review.pulls_sheet_quotes = pulled(services.core->core->snapshot(), current, draft);
  }
  review.sheet_changed = !current.same_sheet_authority(draft);
  const bool settings_differ = !(implied == now.make.settings);
  if (settings_differ) review.make_settings = implied;
  // Differing Make settings count as a custom change even when the custom authority itself is the
  // same, for instance when only max_size moves.
  review.custom_changed = !current.same_custom_authority(draft) || settings_differ;
  review.configuration_revision = now.make.configuration_revision;
  // Remembered so that apply_review and commit can tell whether the workflow changed after this
  // point.
  const std::uint64_t revision = workflow_revision(*services.agent);

  // Moved only now, because the steps above still read the draft.
  review.account_id = std::move(account_id);
  review.draft = std::move(draft);
  // Takes a copy of the review, since the original is still returned below. The time stored here
  // starts the review's lifetime.
  Pending pending{review, viewed->second, listed, services.clock->now(), revision};
  if (auto kept = services.registry->put_pending(std::move(pending)); !kept) {
    co_return util::fail(std::move(kept.error()));
  }
  co_return review;
}

boost::asio::awaitable<util::Result<nlohmann::json>> review_asset_settings(Services services,
                                                                           std::string account_id,
                                                                           Saved draft) {
  auto review = co_await prepare_review(services, std::move(account_id), std::move(draft));
  if (!review) co_return util::fail(std::move(review.error()));
  // The reply carries the token that apply must send back; the draft itself is applied from the
  // kept copy, not from this JSON.
  co_return util::json::to_value(*review);
}

}  // namespace asset_settings::commands
