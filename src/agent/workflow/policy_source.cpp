#include "agent/workflow/policy_source.hpp"

namespace agent::workflow {

util::Result<std::set<std::string>> AccountPolicy::withdrawals_for(std::string_view account) const {
  if ((account_id && *account_id == account) || !has_storage) return withdrawn_by_you;
  return util::fail(std::string(kWithdrawalIdentityUnavailable));
}

void PolicySource::bind(std::weak_ptr<Guarded> workflow) {
  const std::lock_guard lock(mutex_);
  workflow_ = std::move(workflow);
}

bool PolicySource::bound() const {
  const std::lock_guard lock(mutex_);
  return workflow_.has_value();
}

std::optional<std::weak_ptr<Guarded>> PolicySource::get() const {
  const std::lock_guard lock(mutex_);
  return workflow_;
}

}  // namespace agent::workflow
