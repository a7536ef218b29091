#pragma once

// The dispatch of one "tools/call" of the RFQ tool server: the calculation tool on its own road,
// every other tool through the bearer-token check and the job's currency guard to the pricing
// tools. The answer is always a tool result {"content":[{"text":…,"type":"text"}],"isError":…};
// a tool's failure is never a JSON-RPC error.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mcp/rfq/session.hpp"

namespace util::json {
class ParsedText;
}

namespace mcp::rfq {

// Texts of the calculation tool's own failures.
inline constexpr std::string_view kFreshInputsUnavailable = "Fresh RFQ market inputs unavailable";

// `arguments` is a value inside `text`, or null when the call carried none.
boost::asio::awaitable<nlohmann::json> call_tool(std::shared_ptr<const Session> session,
                                                 std::string name,
                                                 std::shared_ptr<const util::json::ParsedText> text,
                                                 const nlohmann::json* arguments);

}  // namespace mcp::rfq
