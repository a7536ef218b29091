#pragma once

// The saved side of the agent workflow of the signed-in exchange account: the document of the
// account's workflow file, where it is stored, the account it is bound to, the recorded exchange
// catalog, the attached asset settings and the workflow error that blocks everything while it
// stands. Every change is made on a copy, written whole and adopted only when the write succeeded
// (except a withdrawal, which stays in force in memory when its write fails, so that the assets
// stay off the sheet). The caller holds the workflow's lock for each call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/workflow_file.hpp"
#include "util/result.hpp"

namespace asset_settings {
class Registry;
}  // namespace asset_settings

namespace agent::workflow {

inline constexpr std::string_view kNoAccountIdentity =
    "Account identity unavailable; agent workflow is paused";
inline constexpr std::string_view kWithdrawalNotSaved =
    "Withdrawal could not be saved. Quotes are blocked in this session; restart protection is "
    "unconfirmed. Check storage and retry.";
inline constexpr std::string_view kInvalidWithdrawalAsset = "Invalid withdrawal asset";
inline constexpr std::string_view kWithdrawalAccountUnavailable =
    "Withdrawal account identity unavailable";

class AccountWorkflow {
 public:
  // The fresh document, unconfigured and unbound.
  AccountWorkflow();

  // The folder of the workflow files ("agent-workflows/real" in the data directory). Forgets the
  // bound account, so the next `bind` loads again; the document stays.
  void configure(std::filesystem::path folder);
  void configure_asset_settings(std::shared_ptr<asset_settings::Registry> registry);

  // Binds to the signed-in account (none: no identity) and loads its file; false when nothing
  // changed (no folder, or already bound to the same account). A missing file gives the fresh
  // document; an unusable one the safe reset document and the workflow error; a file with an old
  // maker risk policy is written back at once.
  bool bind(std::optional<std::string_view> account_id);

  // Writes a complete document to the bound account's file; the held document is not changed.
  util::Status persist(const Saved& document) const;

  // The exchange's listed symbols as last recorded; none before the first catalog.
  const std::optional<std::vector<std::string>>& catalog() const { return catalog_; }
  void record_catalog(std::vector<std::string> listed) { catalog_ = std::move(listed); }

  // The limits in force: the saved ones resolved against the catalog, replaced by the asset
  // settings' sheet limits when a registry is attached and an account is bound, kept to listed
  // assets that are not delisted. Nothing allowed when the asset settings cannot be read.
  HardLimits resolved_limits() const;
  // The limits an operation about to act must respect: the asset settings' read error or the
  // workflow error when either stands, else the resolved limits.
  util::Result<HardLimits> limits() const;
  // Saves new hard limits ("selected" when no mode is given), raising the revision; under a
  // workflow error also clears the mandate, its history and the messages, then the error.
  util::Status set_limits(HardLimits limits);

  // No workflow error, the asset settings readable and a standing mandate.
  bool live_ready() const;

  // Adds the symbols to the withdrawn set. Stays in force in memory even when the write fails;
  // the workflow error then says so and the write's sentence is returned.
  util::Status withdraw_assets(const std::vector<std::string>& symbols);
  // Removes the symbol from the withdrawn set, refused under the workflow error; the asset stays
  // withdrawn when the write fails.
  util::Status reenable_asset(std::string_view symbol);
  // The withdrawn set, for the account bound (or before any folder was given).
  util::Result<std::set<std::string>> withdrawals_for(std::string_view account_id) const;

  // The bound account's asset settings read error, when a registry is attached and an account is
  // known; none otherwise.
  std::optional<std::string> asset_settings_error() const;

  const Saved& saved() const { return saved_; }
  const std::optional<std::string>& error() const { return error_; }
  void set_error(std::string error) { error_ = std::move(error); }
  void clear_error() { error_.reset(); }
  bool bound() const { return bound_; }
  const std::optional<std::string>& account_key() const { return account_key_; }
  const WorkflowStorage& storage() const { return storage_; }
  const std::shared_ptr<asset_settings::Registry>& registry() const { return registry_; }

  // Adopts a document that was written (or needs no write), for the operations built on this.
  void adopt(Saved document) { saved_ = std::move(document); }

 private:
  // Whether the operation may go on: the asset settings' error or the workflow error otherwise.
  util::Status usable() const;

  Saved saved_;
  WorkflowStorage storage_;
  std::optional<std::string> account_key_;
  std::optional<std::string> error_;
  std::optional<std::vector<std::string>> catalog_;
  std::shared_ptr<asset_settings::Registry> registry_;
  bool bound_ = false;
  // The texts of the documents written so far, so a write checks only the texts that changed.
  mutable StoredTextMemo checked_texts_;
};

}  // namespace agent::workflow
