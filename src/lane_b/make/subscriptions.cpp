/*
 * Decides whether settings, drafts and stored state are acceptable, and which subscriptions an
 * offer concerns, without changing what it is given. A description goes through text before
 * validate_draft, and validate_saved applies the same draft and limit checks again to a whole
 * store. For an incoming offer, mode_pairs runs matches on each active record's reviewed filters.
 * go_live_list takes a list of ids and versions that go_live_stale later compares with the
 * records. Failures come back as values, and a check that cannot read a number answers no.
 */
#include "lane_b/make/subscriptions.hpp"

#include <algorithm>
#include <set>

#include "agent/rfq/limits/usd.hpp"
#include "agent/sanitize.hpp"
#include "exchange/custom/block.hpp"
#include <nlohmann/json.hpp>

#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "lane_b/make/store.hpp"
#include "util/text/utf8.hpp"

namespace lane_b::make::subscriptions {
namespace {

using types::invalid_input;

constexpr std::uint64_t kMaxLiveQuotes = 100;
constexpr std::size_t kMaxAssets = 100;
constexpr std::size_t kMaxCatalog = 4096;
constexpr std::size_t kMaxSymbol = 64;
// 10,000 basis points are 100 percent.
constexpr std::uint16_t kMaxBps = 10'000;
// In milliseconds: 900,000 is 15 minutes, and the maximum of 2,592,000,000 is 30 days, which does
// not fit a signed 32-bit integer.
constexpr std::uint64_t kMinExpiryMs = 900'000;
constexpr std::uint64_t kMaxExpiryMs = 2'592'000'000;
constexpr std::size_t kMaxSizeText = 32;
constexpr std::size_t kMaxText = 1000;

// Lower case is refused, not converted: "BTC-2" passes and "btc" does not.
bool is_symbol(std::string_view s) {
  if (s.empty() || s.size() > kMaxSymbol) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// At most `limit` symbols, all distinct, each of the symbol form.
bool symbol_list(const std::vector<std::string>& symbols, std::size_t limit) {
  if (symbols.size() > limit) return false;
  // The set holds views into the given vector, which stays unchanged for the whole loop, so no
  // symbol is copied.
  std::set<std::string_view> seen;
  for (const auto& symbol : symbols) {
    if (!is_symbol(symbol) || !seen.insert(symbol).second) return false;
  }
  return true;
}

// Digits with at most one point, neither first nor last, at most 32 characters, not zero.
bool is_max_size(std::string_view s) {
  if (s.empty() || s.size() > kMaxSizeText) return false;
  if (s.front() == '.' || s.back() == '.') return false;
  bool point = false;
  bool nonzero = false;
  // One pass finds a second point, a foreign character and a nonzero digit. "0.05" passes through
  // its 5, while "0.00" has the right form but is refused as zero.
  for (char c : s) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  return nonzero;
}

// These are the code points with the Unicode White_Space property. The zero width space U+200B is
// not among them, so a line holding only that is not blank.
bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// An empty line counts as blank, because the loop then finds nothing to object to.
bool is_blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto sequence = util::text::decode_at(line, i);
    // A length of 0 would never advance the index, so it must end the loop. Such a line counts as
    // having content.
    if (sequence.length == 0) return false;
    if (!is_space(sequence.code_point)) return false;
    i += sequence.length;
  }
  return true;
}

// Limits are meant in code points, not bytes. Where no code point count is available, the byte
// count stands in.
std::size_t characters(std::string_view s) {
  return util::text::code_point_count(s).value_or(s.size());
}

bool is_hex_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A decimal integer from 1 to 2^53 - 1.
bool is_idempotency_key(std::string_view s) {
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 2^53 - 1 before the next multiplication and
    // 64 bits cannot overflow, however long the text is. Leading zeros are accepted: "007" is 7.
    if (value > store::kMaxRevision) return false;
  }
  return value >= 1;
}

bool settings_in_range(const types::MakeSettings& settings) {
  return settings.concurrency >= 1 && settings.concurrency <= 50 &&
         settings.calculation_memory_mb >= 32 && settings.calculation_memory_mb <= 2048;
}

}  // namespace

std::expected<void, MakeError> validate_limits(const types::MakeLimits& limits) {
  // All bounds are inclusive. The two outer expiry bounds and the order test together keep both
  // expiries between 15 minutes and 30 days. An empty asset list passes.
  const bool ok = limits.max_live_quotes >= 1 && limits.max_live_quotes <= kMaxLiveQuotes &&
                  symbol_list(limits.allowed_assets, kMaxAssets) &&
                  limits.per_rfq_bps <= kMaxBps && limits.aggregate_bps <= kMaxBps &&
                  limits.min_expiry_ms >= kMinExpiryMs && limits.max_expiry_ms <= kMaxExpiryMs &&
                  limits.max_expiry_ms >= limits.min_expiry_ms && is_max_size(limits.max_size);
  if (!ok) return std::unexpected(invalid_input());
  return {};
}

std::expected<void, MakeError> validate_draft(const types::SubscriptionDraft& draft) {
  // A draft without a recorded catalog is accepted. One that is present must hold distinct
  // symbols, which is why stage sorts and thins it first.
  if (draft.catalog_at_stage && !symbol_list(*draft.catalog_at_stage, kMaxCatalog)) {
    return std::unexpected(invalid_input());
  }
  const std::size_t length = characters(draft.description);
  if (length == 0 || length > kMaxText) return std::unexpected(invalid_input());
  const auto& f = draft.filters;
  if (!symbol_list(f.assets, kMaxAssets)) return std::unexpected(invalid_input());
  // Equal bounds are allowed and leave exactly one accepted horizon.
  if (f.max_expiry_ms < f.min_expiry_ms) return std::unexpected(invalid_input());

  // The message the exchange would receive for these filters must pass its schema.
  exchange::custom::gateway::Subscription message;
  // The id 1 and the disabled flag only complete the message, which is built for the check and
  // never sent. The filters are converted as in mutation_of, so a form the schema would refuse is
  // found at staging, not at publishing.
  message.update_id = 1;
  message.enabled = false;
  message.description = draft.description;
  message.assets = f.assets;
  message.allow_combinations = f.allow_combinations;
  message.block_kinds = f.block_kinds;
  message.min_expiry_ms = f.min_expiry_ms;
  message.max_expiry_ms = f.max_expiry_ms;
  message.max_payout_usd = f.max_payout_usd.to_string();
  message.rfqs_per_second = f.rfqs_per_second;
  if (!exchange::custom::gateway::Command(message).payload()) {
    return std::unexpected(invalid_input());
  }
  return {};
}

std::expected<std::string, MakeError> text(std::string_view input) {
  // Checked on the raw input to bound the work below, and again on the result, since cleaning can
  // change the length.
  if (characters(input) > kMaxText) return std::unexpected(invalid_input());
  std::string out;
  std::size_t start = 0;
  // The loop also runs when start equals the size, which handles empty input and a final newline;
  // the step past the end then stops it. "a\r\n\nb" is cut into "a", an empty line and "b": the
  // carriage return and the blank line are dropped and two lines remain.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) {
      if (!out.empty()) out += '\n';
      out += agent::sanitize::console_line(line);
    }
    start = end + 1;
  }
  // Input made only of blank lines leaves an empty result, which is_blank also reports as blank,
  // so it is refused.
  if (is_blank(out) || characters(out) > kMaxText) return std::unexpected(invalid_input());
  return out;
}

std::expected<void, MakeError> validate_saved(const store::Saved& saved) {
  // Whatever check fails, the caller gets the corrupt store error and not the invalid input error
  // of the inner checks.
  const auto corrupt = [] { return std::unexpected(types::corrupt_store()); };
  if (!validate_limits(saved.settings.limits)) return corrupt();
  if (const auto& draft = saved.settings_draft) {
    // A draft's revision comes from the store's own counter, so it can be neither 0 nor above the
    // store's revision.
    if (!validate_limits(draft->settings.limits) || draft->revision < 1 ||
        draft->revision > saved.revision || !settings_in_range(draft->settings)) {
      return corrupt();
    }
  }
  if (!settings_in_range(saved.settings)) return corrupt();
  for (const auto& [key, view] : saved.subscriptions) {
    // The map key repeats the record's id, and lookups go by key, so the two must agree. The
    // version has no lower bound, so 0 passes.
    if (key != view.id || !is_hex_id(key) || view.version > store::kMaxRevision) return corrupt();
    // The lifecycle actions set and clear these two together; one alone would leave a draft that
    // cannot be named or a revision without content.
    if (view.draft_revision.has_value() != view.draft.has_value()) return corrupt();
    if (view.draft_revision && (*view.draft_revision < 1 || *view.draft_revision > saved.revision)) {
      return corrupt();
    }
    if (view.reviewed && !validate_draft(*view.reviewed)) return corrupt();
    if (view.draft && !validate_draft(*view.draft)) return corrupt();
  }
  for (const auto& [key, item] : saved.inbox) {
    // The key, the item and the offer inside it must name the same request, and an item in the
    // inbox has been seen at least once.
    if (key != item.rfq_id || item.rfq_id != item.offer.rfq_id || item.seen_count < 1) {
      return corrupt();
    }
    if (!exchange::custom::schema::validate("custom_rfq_offer", util::json::to_value(item.offer))) {
      return corrupt();
    }
  }
  for (const auto& operation : saved.operations) {
    if (!is_hex_id(operation.view.id) ||
        !is_idempotency_key(operation.view.client_idempotency_key)) {
      return corrupt();
    }
    // The stored draft is what gets published, so it must pass the same checks as a staged one.
    if (operation.subscription && !validate_draft(*operation.subscription)) return corrupt();
  }
  return {};
}

namespace decimal {

// Splits a plain decimal into its significant digits, so that equal values give equal parts:
// "007.50" becomes "7" and "5", and "0.0" becomes two empty parts. ".5", "5." and signs are
// refused. The parts are views into the text, which must outlive them.
std::optional<Parts> parts(std::string_view text) {
  constexpr std::size_t kMaxDecimal = 64;
  if (text.size() > kMaxDecimal || text.empty() || text.back() == '.') return std::nullopt;
  const std::size_t point = text.find('.');
  std::string_view integer = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (integer.empty() || !digits(integer) || !digits(fraction)) return std::nullopt;
  // For an integer part of zeros only, the search finds nothing and returns npos; the minimum
  // turns that into removing all of it.
  integer.remove_prefix(std::min(integer.find_first_not_of('0'), integer.size()));
  const std::size_t last = fraction.find_last_not_of('0');
  fraction = last == std::string_view::npos ? std::string_view() : fraction.substr(0, last + 1);
  return Parts{integer, fraction};
}

}  // namespace decimal

// False also means that a text could not be read, so a false result does not prove that a is
// greater than b.
bool decimal_leq(std::string_view a, std::string_view b) {
  const auto x = decimal::parts(a);
  const auto y = decimal::parts(b);
  if (!x || !y) return false;
  // With leading zeros gone, more digits mean a larger number: "100" against "99" is decided by 3
  // against 2. At equal length, comparing as text gives the numeric order.
  if (x->integer.size() != y->integer.size()) return x->integer.size() < y->integer.size();
  if (x->integer != y->integer) return x->integer < y->integer;
  // Fractions digit by digit, the shorter padded with zeros.
  const std::size_t length = std::max(x->fraction.size(), y->fraction.size());
  // For "1.2" and "1.25" the first digits are equal, then the padded 0 is below 5, so the result
  // is true. "0.5" against "0.45" is settled at the first digit as false.
  for (std::size_t i = 0; i < length; ++i) {
    const char p = i < x->fraction.size() ? x->fraction[i] : '0';
    const char q = i < y->fraction.size() ? y->fraction[i] : '0';
    if (p != q) return p < q;
  }
  return true;
}

bool matches(const types::SubscriptionFilters& filters, const exchange::custom::Offer& offer,
             std::int64_t now) {
  const auto& structure = offer.contract.structure;
  std::int64_t horizon = 0;
  // An expiry before now, or a difference that does not fit 64 bits, is no match. The negative
  // case must go before the cast below, which would turn it into a huge horizon.
  if (__builtin_sub_overflow(structure.expiry, now, &horizon) || horizon < 0) return false;
  const auto h = static_cast<std::uint64_t>(horizon);
  if (h < filters.min_expiry_ms || h > filters.max_expiry_ms) return false;
  // Without combinations the offer needs exactly one asset, so one with none is refused too.
  if (!filters.allow_combinations && structure.assets.size() != 1) return false;
  for (const auto& context : structure.assets) {
    // Every asset of the offer must be listed, so a single unlisted one rules it out. An empty
    // filter list therefore refuses any offer that has assets.
    if (std::find(filters.assets.begin(), filters.assets.end(), context.asset) ==
        filters.assets.end()) {
      return false;
    }
  }
  const auto payout = agent::rfq::limits::Usd::parse(offer.contract.computed.max_payout_usd);
  // A payout equal to the limit still matches; one that cannot be parsed does not.
  if (!payout || *payout > filters.max_payout_usd) return false;
  for (const auto& block : structure.payoff.sum) {
    const auto kind = exchange::custom::kind_of(block);
    // As with the assets, one block of an unlisted kind rules out the whole offer.
    if (std::find(filters.block_kinds.begin(), filters.block_kinds.end(), kind) ==
        filters.block_kinds.end()) {
      return false;
    }
  }
  return true;
}

// The pointer leads into the caller's records and is valid only as long as they are. An archived
// record is treated as not found.
const types::SubscriptionView* describe_lookup(std::span<const types::SubscriptionView> records,
                                               std::string_view id) {
  for (const auto& record : records) {
    if (record.id == id && !record.archived) return &record;
  }
  return nullptr;
}

std::vector<types::SubscriptionRevision> go_live_list(
    std::span<const types::SubscriptionView> records) {
  std::vector<types::SubscriptionRevision> out;
  for (const auto& record : records) {
    if (record.desired_enabled && !record.archived) out.push_back({record.id, record.version});
  }
  return out;
}

bool go_live_stale(std::span<const types::SubscriptionRevision> listed,
                   std::span<const types::SubscriptionView> records) {
  // Each listed pair needs a record with the same version that is still wanted and confirmed.
  // Listed at version 7 and applied again as 9, it is stale. Records missing from the list do not
  // matter, and an empty list is never stale.
  return std::any_of(listed.begin(), listed.end(), [&](const types::SubscriptionRevision& rev) {
    return std::none_of(records.begin(), records.end(), [&](const types::SubscriptionView& r) {
      return r.id == rev.id && r.version == rev.version && r.desired_enabled &&
             r.remote_state == types::RemoteState::confirmed;
    });
  });
}

std::vector<std::pair<std::string, types::HandlingMode>> mode_pairs(
    std::span<const types::SubscriptionView> records, const exchange::custom::Offer& offer,
    std::int64_t now, types::HandlingMode global_mode, bool within_limits) {
  std::vector<std::pair<std::string, types::HandlingMode>> out;
  if (!within_limits) return out;
  for (const auto& record : records) {
    // A draft alone does not take part: matching uses the reviewed filters, so staged edits have
    // no effect until they are applied.
    if (!record.desired_enabled || record.archived || !record.reviewed) continue;
    if (!matches(record.reviewed->filters, offer, now)) continue;
    // The subscription's own mode wins over the global one. An offer can match several
    // subscriptions, and each gives its own pair, in the order of the records.
    out.emplace_back(record.id, record.reviewed->mode_override.value_or(global_mode));
  }
  return out;
}

}  // namespace lane_b::make::subscriptions
