#pragma once

// The policy update an agent may ask for while it prices one RFQ, offered only while the store
// holds the user's recalibration grant: the proposed policy text becomes the draft for the user's
// review, or is applied at once when it lies within the grant, and the store is saved. Every
// refusal is a pricing code; the Make lane's own reasons stay here.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/rfq/orchestration/interfaces.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/settings.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make::policy_updates {

class NativePolicyUpdates final : public agent::rfq::orchestration::PolicyUpdates {
 public:
  // The gate's epoch is taken now; `mode` is the item's handling mode.
  NativePolicyUpdates(util::async::Runtime& runtime, Facts facts, Session session,
                      std::shared_ptr<agent::rfq::orchestration::Market> market,
                      std::shared_ptr<controller::Controller> controller, types::HandlingMode mode);

  // {"status": "applied" | "staged" | "unchanged", "version": the number the proposal was given}.
  // The market read's own code; cancelled when the fresh facts forbid quoting; invalid_scope for a
  // missing, foreign or corrupt binding; capability_denied for a moved gate epoch or a paused
  // gate, another configuration revision, no grant, a text that is not a policy or does not fit
  // the lane's assets, a counter that gives no number, a refusal of the policy state and a failed
  // save. The numbers are drawn before the gate is checked, so that nothing waits while the check
  // holds; the store changes only once the file is written.
  boost::asio::awaitable<std::expected<nlohmann::json, agent::rfq::orchestration::Error>>
  stage_or_recalibrate(const agent::rfq::orchestration::Pricing& pricing, std::string text) override;

 private:
  util::async::Runtime& runtime_;
  Facts facts_;
  Session session_;
  std::shared_ptr<agent::rfq::orchestration::Market> market_;
  std::shared_ptr<controller::Controller> controller_;
  std::uint64_t epoch_ = 0;
  types::HandlingMode mode_;
};

}  // namespace lane_b::make::policy_updates
