#pragma once

// The pricing of one routed RFQ for the Make lane's pricing job: first the decision (the reviewed
// policy, an agent program, or neither), then carrying it out. A policy quote goes to the quote
// sink, an AI pricing to `run_ai` with a fresh pool lease; the outcome is the sink's answer,
// {"completed":true,"filled":false} after a successful AI run, or one pricing code.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "agent/detection/detected_cli.hpp"
#include "agent/rfq/context.hpp"
#include "agent/rfq/orchestration/error.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "lane_b/make/types/subscription.hpp"

namespace agent::rfq {
class Pool;
}

namespace agent::rfq::orchestration {

struct Pricing;

// How the RFQ is priced.
struct PolicyQuote {
  policy::evaluate::Candidate candidate;
};
struct ApprovalNeeded {};
struct AiPricing {
  Lease lease;
  detection::DetectedCli program;
};
using Decision = std::variant<PolicyQuote, ApprovalNeeded, AiPricing, Error>;

// Found, signed in, located and of a certified version.
bool qualifies(const detection::DetectedCli& program);

// Decides in a fixed order; the first failure is the decision. The job's deadline is measured on
// the pricing's clock, which must be the pool's.
boost::asio::awaitable<Decision> decide(std::shared_ptr<const Pricing> pricing,
                                        std::shared_ptr<Pool> pool,
                                        std::optional<lane_b::make::types::HandlingMode> mode,
                                        std::optional<RequestApproval> approval,
                                        std::optional<detection::DetectedCli> program);

// quote_transport_unavailable without a quote sink, before anything is read.
boost::asio::awaitable<std::expected<nlohmann::json, Error>> dispatch(
    std::shared_ptr<const Pricing> pricing, std::shared_ptr<Pool> pool,
    std::optional<lane_b::make::types::HandlingMode> mode, std::optional<RequestApproval> approval,
    std::optional<detection::DetectedCli> program);

}  // namespace agent::rfq::orchestration
