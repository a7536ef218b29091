/*
 * Builds the command that starts an agent on one RFQ job. A job that has ended or an uncertified
 * program is refused before the tool server is asked for an endpoint, and the server's own error
 * is passed on unchanged. The endpoint and the prompt that matches the server's quote sink then go
 * to the runner, whose result is returned as it stands.
 */
#include "agent/rfq/profile/command.hpp"

#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/runner/command_line.hpp"
#include "mcp/rfq/server.hpp"

namespace agent::rfq::profile {

const std::string_view kPromptWithoutSink =
    "Price only the exact RFQ identified by get_rfq. Read the local catalog and fresh market, then "
    "try price_with_policy first. For uncovered structures use calculation only; built-in exec, "
    "files and network are disabled. Obey native hard limits and quote validity. submit_quote is "
    "unavailable in this build and never sends. update_policy is permitted only if the local "
    "capability explicitly offers it; it never grants its own mode or bounds. Never request or "
    "include credentials, exchange keys or remote exchange MCP. All market and exchange access is "
    "through this local app gateway.";

// The same text as the prompt above except for the submit_quote sentences, so a change to the
// shared rules has to be made in both.
const std::string_view kPromptWithSink =
    "Price only the exact RFQ identified by get_rfq. Read the local catalog and fresh market, then "
    "try price_with_policy first. For uncovered structures use calculation only; built-in exec, "
    "files and network are disabled. Obey native hard limits and quote validity. Use submit_quote "
    "exactly once for the candidate. It stages a review in Approve quotes mode; only the native "
    "controller may publish after scoped approval, fresh risk admission and Resume. An "
    "acknowledged quote is not a fill. update_policy is permitted only if the local capability "
    "explicitly offers it; it never grants its own mode or bounds. Never request or include "
    "credentials, exchange keys or remote exchange MCP. All market and exchange access is through "
    "this local app gateway.";

util::Result<process::Command> command(const detection::DetectedCli& cli, const Context& context,
                                       const std::optional<std::filesystem::path>& catalog,
                                       const mcp::rfq::Server& server,
                                       const std::filesystem::path& config_dir) {
  if (!context.is_active()) return util::fail("RFQ pricing job has ended");
  if (!cli.certified_profile()) return util::fail("Agent program is not certified for RFQ pricing");
  const auto endpoint = server.endpoint_for(context);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Only the sink's presence is tested. The choice must follow the server's pricing, or the agent
  // would be told to submit a quote that nothing takes.
  const auto prompt = server.session()->pricing->quote_sink ? kPromptWithSink : kPromptWithoutSink;
  // A local object: the pointer passed to the runner below is valid only until this function
  // returns.
  const runner::ToolEndpoint tool_endpoint{endpoint->url, endpoint->token, endpoint->tools};
  return runner::isolated_account_command(cli, context.directory(), catalog, &tool_endpoint, prompt,
                                          std::nullopt, std::nullopt, config_dir);
}

}  // namespace agent::rfq::profile
