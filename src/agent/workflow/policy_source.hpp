#pragma once

// What the exchange connection reads of the agent workflow of the signed-in exchange account:
// whether it stands without an error, the account it is bound to, the maker risk policy and the
// assets the user withdrew from the quote sheet. The workflow is shared behind the agent control's
// lock (`Guarded`, agent/workflow/workflow.hpp); the exchange client and its connection tasks reach
// it through a `PolicySource`, a lock-protected slot holding a non-owning reference that the set-up
// step fills once.

#include <memory>
#include <mutex>
#include <optional>

namespace agent::workflow {

struct Guarded;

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
