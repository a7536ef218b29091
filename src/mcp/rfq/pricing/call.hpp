#pragma once

// The pricing tools of the RFQ tool server (every tool but "calculation"): the checks each call
// passes in order (an offered name, the job's own RFQ, the tool's input schema, a fresh read) and
// what each tool answers. Failures are pricing codes, never texts.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/rfq/context.hpp"
#include "agent/rfq/orchestration/error.hpp"

namespace agent::rfq::orchestration {
struct Pricing;
}
namespace util::json {
class ParsedText;
}

namespace mcp::rfq::pricing {

// One pricing tool call. `arguments` is a value inside `text` (its repeated keys are refused by
// the records read from it), or null for missing arguments.
boost::asio::awaitable<std::expected<nlohmann::json, agent::rfq::orchestration::Error>> call(
    std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing,
    agent::rfq::Context context, std::string name,
    std::shared_ptr<const util::json::ParsedText> text, const nlohmann::json* arguments);

}  // namespace mcp::rfq::pricing
