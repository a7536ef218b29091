#pragma once

// The four tools of a Make-setup run: two reads of what the run may propose about ("get_catalog",
// "get_market") and two staging tools that hand the run's single proposal to its setup context
// ("stage_subscription_filters", "stage_policy_proposal"). Nothing here applies, publishes or
// trades anything.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace util::json {
class ParsedText;
}
namespace mcp {
struct Context;
}

namespace mcp::rfq::setup {

inline constexpr std::string_view kOnlySetupTools =
    "Make setup permits only read-only catalog/market and stage-only setup tools";
inline constexpr std::string_view kNotSetupCapability = "Not a Make setup capability";
inline constexpr std::string_view kScopeEnded = "Make setup scope ended";
inline constexpr std::string_view kKeepCapabilityOut = "Keep capability material out of proposals";
inline constexpr std::string_view kInvalidPolicy = "Invalid policy proposal";
inline constexpr std::string_view kInvalidFilters = "Invalid subscription filter proposal";
inline constexpr std::string_view kEmptyObject = "Read tools require an empty object";

// [{"description","inputSchema","name"}…] for the four tools, in their fixed order.
nlohmann::json schemas();

// One tool call of a Make-setup run. `arguments` is a value inside `text`, or null when the call
// carried none (read as an empty object). The answer is a JSON value or a refusal sentence.
boost::asio::awaitable<util::Result<nlohmann::json>> call(
    std::shared_ptr<Context> context, std::string name,
    std::shared_ptr<const util::json::ParsedText> text, const nlohmann::json* arguments);

}  // namespace mcp::rfq::setup
