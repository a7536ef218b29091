/*
 * Shares a weak reference to the workflow under a mutex. Being bound doesn't mean the workflow
 * still lives, so users of get must lock the pointer and handle expiry.
 */
#include "agent/workflow/policy_source.hpp"

namespace agent::workflow {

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
