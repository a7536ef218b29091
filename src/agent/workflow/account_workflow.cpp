/*
 * Keeps one account's workflow document in memory and in a file of its own, and derives the limits
 * in force from it. `configure` sets the folder and must come before `bind`, which selects the
 * account and loads its document. Changes are made on a copy that replaces `saved_` once written,
 * except withdrawals, which apply at once. A stored `error_` makes `usable` and `live_ready`
 * refuse until another `bind` or a successful `set_limits` clears it.
 */
#include "agent/workflow/account_workflow.hpp"

#include <algorithm>

#include "asset_settings/registry.hpp"
#include "maker_risk/values.hpp"

namespace agent::workflow {
namespace {

// Empty lists in `selected` mode permit no asset; this is the answer when the asset settings
// cannot be read.
HardLimits nothing_allowed() { return HardLimits{{}, {}, assets::AllowedAssetMode::selected}; }

bool all_symbols(const std::vector<std::string>& symbols) {
  return std::ranges::all_of(symbols, [](const std::string& s) { return maker_risk::asset_symbol(s); });
}

}  // namespace

AccountWorkflow::AccountWorkflow() : saved_(Saved::fresh()) {}

void AccountWorkflow::configure(std::filesystem::path folder) {
  storage_.folder = std::move(folder);
  storage_.file.reset();
  account_key_.reset();
  // Makes the next `bind` load again, even for the same account.
  bound_ = false;
}

void AccountWorkflow::configure_asset_settings(std::shared_ptr<asset_settings::Registry> registry) {
  registry_ = std::move(registry);
}

// Returns whether the binding changed, not whether loading worked: a failed load also gives true
// and leaves its reason in `error_`.
bool AccountWorkflow::bind(std::optional<std::string_view> account_id) {
  if (!storage_.folder) return false;
  const std::optional<std::string> key =
      account_id ? std::optional<std::string>(std::string(*account_id)) : std::nullopt;
  // `bound_` tells "never bound" from "bound without an account", since the key is empty in both
  // cases.
  if (bound_ && key == account_key_) return false;
  if (bound_) catalog_.reset();  // the next catalog is recorded afresh for the new account
  bound_ = true;
  account_key_ = key;
  // Cleared before loading, so nothing of the former account stays if the new one has no document.
  saved_ = Saved::fresh();
  error_.reset();
  if (!key) {
    storage_.file.reset();
    error_ = std::string(kNoAccountIdentity);
    return true;
  }
  storage_.file = *storage_.folder / workflow_file_name(*key);
  auto loaded = read_workflow_file(*storage_.file);
  // A failed read is an error; a successful read without a document keeps the fresh state.
  if (!loaded) {
    saved_ = Saved::safe_reset();
    error_ = std::string(kUnreadableWorkflow);
    return true;
  }
  if (*loaded) {
    saved_ = std::move((*loaded)->saved);
    // A document that needs writing back is used only if that write succeeds.
    if ((*loaded)->write_back && !persist(saved_)) {
      saved_ = Saved::safe_reset();
      error_ = std::string(kUnreadableWorkflow);
    }
  }
  return true;
}

util::Status AccountWorkflow::persist(const Saved& document) const {
  return write_workflow_file(storage_, document, catalog_, &checked_texts_);
}

std::optional<std::string> AccountWorkflow::asset_settings_error() const {
  // Without a registry or an account there is nothing to load, which is not an error.
  if (!registry_ || !account_key_) return std::nullopt;
  auto settings = registry_->load(*account_key_);
  if (!settings) return std::move(settings.error());
  return std::nullopt;
}

util::Status AccountWorkflow::usable() const {
  if (auto unreadable = asset_settings_error()) return util::fail(std::move(*unreadable));
  if (error_) return util::fail(*error_);
  return {};
}

HardLimits AccountWorkflow::resolved_limits() const {
  // Without a catalog this is empty, and the filter below then removes every asset.
  const std::vector<std::string> listed = catalog_.value_or(std::vector<std::string>{});
  HardLimits limits = saved_.limits;
  limits.resolve_listed(listed);
  if (registry_ && account_key_) {
    auto settings = registry_->load(*account_key_);
    if (!settings) return nothing_allowed();
    auto sheet = settings->sheet_limits(listed);
    if (!sheet) return nothing_allowed();
    // The account's sheet replaces the saved limits as a whole; the two are not merged.
    limits = std::move(*sheet);
  }
  std::erase_if(limits.allowed_assets, [&](const std::string& symbol) {
    return std::ranges::find(listed, symbol) == listed.end() ||
           saved_.delisted_assets.contains(symbol);
  });
  // With A, B and C allowed and B delisted, A and C remain. The mode must then be `selected`, as
  // "all listed" would include B again.
  if (std::ranges::any_of(listed, [&](const std::string& s) { return saved_.delisted_assets.contains(s); })) {
    limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  }
  return limits;
}

util::Result<HardLimits> AccountWorkflow::limits() const {
  if (auto unusable = usable(); !unusable) return util::fail(std::move(unusable.error()));
  return resolved_limits();
}

// Does not ask `usable`, because saving new limits is the way out of a stored error.
util::Status AccountWorkflow::set_limits(HardLimits limits) {
  if (auto unreadable = asset_settings_error()) return util::fail(std::move(*unreadable));
  if (limits.allowed_asset_mode == assets::AllowedAssetMode::allListed) {
    limits.resolve_listed(catalog_.value_or(std::vector<std::string>{}));
  } else if (!limits.allowed_asset_mode) {
    limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  }
  if (auto valid = limits.validate(); !valid) return valid;

  Saved next = saved_;
  ++next.revision;
  if (!limits.allowed_assets.empty() && catalog_) {
    for (const auto& symbol : limits.allowed_assets) {
      // Allowing an asset that the catalog lists lifts its delisted mark; one outside the catalog
      // keeps it.
      if (std::ranges::find(*catalog_, symbol) != catalog_->end()) next.delisted_assets.erase(symbol);
    }
  }
  next.limits = std::move(limits);
  // After an error the earlier mandate, its versions and the messages are not carried over, so
  // `live_ready` stays false until a new mandate exists.
  const bool fresh_start = error_.has_value();
  if (fresh_start) {
    next.mandate.reset();
    next.mandate_versions.clear();
    next.messages.clear();
  }
  if (auto written = persist(next); !written) return written;
  saved_ = std::move(next);
  // Cleared only now, so a failed write keeps the error in force.
  if (fresh_start) error_.reset();
  return {};
}

bool AccountWorkflow::live_ready() const {
  return !error_ && !asset_settings_error() && saved_.mandate.has_value();
}

util::Status AccountWorkflow::withdraw_assets(const std::vector<std::string>& symbols) {
  // One invalid symbol refuses the whole request before anything changes.
  if (!all_symbols(symbols)) return util::fail(std::string(kInvalidWithdrawalAsset));
  Saved next = saved_;
  next.withdrawn_by_you.insert(symbols.begin(), symbols.end());
  ++next.revision;
  ++next.withdrawal_revision;
  saved_ = std::move(next);  // in force whether or not it reaches the disk
  if (auto written = persist(saved_); !written) {
    // The withdrawal stays in force in memory, while the error stops live runs.
    error_ = std::string(kWithdrawalNotSaved);
    return written;
  }
  return {};
}

util::Status AccountWorkflow::reenable_asset(std::string_view symbol) {
  if (!maker_risk::asset_symbol(symbol)) return util::fail(std::string(kInvalidWithdrawalAsset));
  if (error_) return util::fail(*error_);
  Saved next = saved_;
  next.withdrawn_by_you.erase(std::string(symbol));
  ++next.revision;
  ++next.withdrawal_revision;
  // Written first, the reverse of `withdraw_assets`: if this fails, the asset stays withdrawn.
  if (auto written = persist(next); !written) return written;
  saved_ = std::move(next);
  return {};
}

util::Result<std::set<std::string>> AccountWorkflow::withdrawals_for(std::string_view account_id) const {
  // Without a folder the set in memory answers for any account; otherwise only the bound account
  // gets an answer.
  if (!storage_.folder || (account_key_ && *account_key_ == account_id)) return saved_.withdrawn_by_you;
  return util::fail(std::string(kWithdrawalAccountUnavailable));
}

}  // namespace agent::workflow
