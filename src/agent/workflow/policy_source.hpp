#pragma once

// What the exchange connection reads of the agent workflow of one exchange account: whether the
// saved workflow loaded, the account it is bound to, the maker risk policy and the assets the user
// withdrew from the quote sheet. The workflow is shared behind its own lock; the exchange client
// and its connection task reach it through a `PolicySource`, a lock-protected slot holding a
// non-owning reference that the set-up step fills once.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "maker_risk/policy.hpp"
#include "util/result.hpp"

namespace agent::workflow {

inline constexpr std::string_view kWithdrawalIdentityUnavailable =
    "Withdrawal account identity unavailable";

struct AccountPolicy {
  std::optional<std::string> load_error;  // present when the saved workflow could not be loaded
  std::optional<std::string> account_id;  // the exchange account it is bound to
  maker_risk::Policy maker_risk;
  std::set<std::string> withdrawn_by_you;  // "withdrawnByYou": assets the user withdrew
  bool has_storage = false;                // a storage directory has been chosen

  // The withdrawn assets, when the workflow is bound to `account` (bytes compared) or has no
  // storage directory yet; otherwise "Withdrawal account identity unavailable".
  util::Result<std::set<std::string>> withdrawals_for(std::string_view account) const;

  bool operator==(const AccountPolicy&) const = default;
};

// The workflow behind its lock.
struct Guarded {
  mutable std::mutex mutex;
  AccountPolicy value;
};

// The slot shared by the exchange client and every connection task, so a workflow bound after a
// task started is seen at once.
class PolicySource {
 public:
  void bind(std::weak_ptr<Guarded> workflow);
  bool bound() const;
  // The reference held, if any (the slot's lock is released on return).
  std::optional<std::weak_ptr<Guarded>> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::weak_ptr<Guarded>> workflow_;
};

}  // namespace agent::workflow
