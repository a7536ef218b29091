/*
 * Runs one tool call for the pricing server and folds its outcome, good or bad, into a tool
 * result. A calculation decodes its request, fetches fresh inputs and then runs the engine; other
 * names go to `pricing::call`. Work that may outlast the job is awaited through the session's
 * context, which yields an empty outer result once the job is no longer current.
 */
#include "mcp/rfq/tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "mcp/rfq/pricing/call.hpp"
#include "mcp/rfq/pricing/catalogue.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"

namespace mcp::rfq {

namespace {

using agent::rfq::orchestration::Code;
using agent::rfq::orchestration::Error;
using agent::rfq::orchestration::Pricing;
using nlohmann::json;
namespace calculation = agent::rfq::calculation;

json tool_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"text", std::move(text)}, {"type", "text"}}})},
              {"isError", is_error}};
}

boost::asio::awaitable<std::expected<calculation::Inputs, Error>> fresh_inputs(
    std::shared_ptr<const Pricing> pricing) {
  // The inputs are built from the frame just fetched, so each calculation works on new market
  // data, not on the inputs checked at server start.
  auto frame = co_await pricing->fresh();
  if (!frame) co_return std::unexpected(frame.error());
  co_return pricing->inputs(*frame);
}

boost::asio::awaitable<json> calculation_tool(std::shared_ptr<const Session> session,
                                              const util::json::ParsedText& text,
                                              const json* arguments) {
  // Used both for missing arguments and for arguments that do not decode, so the agent reads one
  // message for either.
  const auto invalid = calculation::message(calculation::Error::InvalidBudget);
  if (!arguments) co_return tool_result(std::string(invalid), true);
  auto request = util::json::decode<calculation::Request>(text, *arguments);
  if (!request) co_return tool_result(std::string(invalid), true);

  auto inputs = co_await session->context.while_current_for(fresh_inputs(session->pricing));
  // Two layers: the outer is empty when the job stopped being current, the inner when the fetch
  // failed. Both end in the same text.
  if (!inputs || !*inputs) co_return tool_result(std::string(kFreshInputsUnavailable), true);

  auto output = co_await calculation::Engine::calculate(session->engine, session->context,
                                                        std::move(request->code), std::move(**inputs));
  if (!output) co_return tool_result(std::string(calculation::message(output.error())), true);
  co_return tool_result(util::json::to_text(*output), false);
}

}  // namespace

boost::asio::awaitable<json> call_tool(std::shared_ptr<const Session> session, std::string name,
                                       std::shared_ptr<const util::json::ParsedText> text,
                                       const json* arguments) {
  if (name == pricing::kCalculation) co_return co_await calculation_tool(session, *text, arguments);

  // Written out before `name` is moved and the tool is called, so arguments containing the token
  // never reach the pricing tools. Absent arguments are searched as "null".
  const std::string written = arguments ? arguments->dump() : std::string("null");
  if (written.find(session->token) != std::string::npos)
    co_return tool_result(agent::rfq::orchestration::to_text(Error(Code::capability_denied)), true);

  auto answer = co_await session->context.while_current_for(
      pricing::call(session->pricing, session->context, std::move(name), text, arguments));
  // The outer layer again means that the job ended, reported as `cancelled`; the next line reports
  // the tool's own error.
  if (!answer) co_return tool_result(agent::rfq::orchestration::to_text(Error(Code::cancelled)), true);
  if (!*answer) co_return tool_result(agent::rfq::orchestration::to_text(answer->error()), true);
  co_return tool_result((*answer)->dump(-1, ' ', false, json::error_handler_t::replace), false);
}

}  // namespace mcp::rfq
