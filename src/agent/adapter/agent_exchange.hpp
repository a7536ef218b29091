#pragma once

// The agent's only way to the exchange: reading the exchange state while preparing a turn, and
// sending a run's sheet proposal.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/proposal/proposal.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}
namespace agent::run_scope {
class RunScope;
}

namespace agent::adapter {

// What a sent proposal answers: the assets whose update the exchange client accepted, in the
// order sent. Written {"accepted":true,"changed":[…],"mode":"std-v1","provisional":true,"ttl_s":12}.
struct SubmitResult {
  bool accepted = true;
  std::vector<std::string> changed;
  std::string mode = "std-v1";
  bool provisional = true;
  std::uint64_t ttl_s = 12;

  bool operator==(const SubmitResult&) const = default;
};
const util::json::Record<SubmitResult>& json_record(util::json::Tag<SubmitResult>);

class AgentExchange {
 public:
  virtual ~AgentExchange() = default;
  // The exchange state an agent turn may read, or a refusal sentence.
  virtual boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() = 0;
  // Sends a run's proposal as partial sheet updates while the run is still wanted.
  virtual boost::asio::awaitable<util::Result<SubmitResult>> submit(
      proposal::Proposal proposal, const run_scope::RunScope& scope) = 0;
};

}  // namespace agent::adapter
