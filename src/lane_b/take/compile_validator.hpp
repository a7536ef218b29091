#pragma once

// The Take lane's validator of one agent compile. Before each answer it proves that the compile is
// still current: the same account and take-invalidation generation in the core, the Take session
// still there with the same draft id and draft revision. A staged draft must lie on the strike
// grid and be previewed by the exchange exactly as the page's preview is, sharing its bucket; the
// exchange's contract must repeat the staged structure. It never requests quotes and never
// changes the Take state. Its handles to the core and the session do not keep them alive.

#include <cstdint>
#include <memory>
#include <string>

#include "lane_b/compile/validator.hpp"
#include "lane_b/take/session.hpp"

namespace core {
struct LockedCore;
}  // namespace core

namespace lane_b::take {

class CompileValidator final : public compile::Validator {
 public:
  CompileValidator(std::weak_ptr<core::LockedCore> core,
                   std::shared_ptr<exchange::custom::gateway::Gateway> gateway,
                   std::weak_ptr<StateCell> session, std::string account, std::uint64_t generation,
                   std::string draft_id, std::uint64_t revision);

  // compile::Validator
  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override;
  boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> validate(
      exchange::custom::Structure structure, exchange::custom::Side side, std::uint64_t quote_window_s,
      std::optional<std::string> limit_premium_usd) override;

  boost::asio::awaitable<util::Status> current();

 private:
  std::weak_ptr<core::LockedCore> core_;
  std::shared_ptr<exchange::custom::gateway::Gateway> gateway_;
  std::weak_ptr<StateCell> session_;
  std::string account_;
  std::uint64_t generation_;
  std::string draft_id_;
  std::uint64_t revision_;
};

}  // namespace lane_b::take
