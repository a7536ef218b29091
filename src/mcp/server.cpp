
/*
 * Serves the tools of one agent run over JSON-RPC on a loopback port and mirrors its calls to the
 * console. `start_for_run` binds, makes a token, obtains a scope from the controller and builds
 * the `Context` that the route shares. `handle` applies the header gate and the scope check,
 * parses the body and dispatches the method; `call` wraps a tool call in its console lines and in
 * the scope. The `Server` handle revokes the scope when destroyed, which ends the run for requests
 * still in flight.
 */
#include "mcp/server.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/console.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "mcp/context.hpp"
#include "mcp/header_check.hpp"
#include "mcp/rfq/setup/tools.hpp"
#include "mcp/summary.hpp"
#include "mcp/take/tools.hpp"
#include "mcp/tools.hpp"
#include "platform/http/server.hpp"
#include "util/ids.hpp"
#include "util/json/parsed_text.hpp"


namespace mcp {

namespace {

using nlohmann::json;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

constexpr std::array<std::string_view, 4> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                       "2025-11-25"};
// Answered when the client names no version or one that is not in the list above.
constexpr std::string_view kDefaultVersion = "2025-03-26";
// Added to the console line of a failed call, not to the reply that the agent receives.
constexpr std::string_view kRetry = ". Correct and retry if permitted.";

ServerResponse refuse(unsigned status) { return ServerResponse{status, {}, {}}; }

// The gate's refusal: the connection stays unadmitted.
ServerResponse forbidden() { return ServerResponse{403, {}, {}, false}; }

// Unlike the empty refusals of the gate, this one carries a text: the caller has shown the token
// by now.
ServerResponse invalid_json() { return ServerResponse{400, "text/plain", "Invalid JSON"}; }


std::string compact(const json& value) {
  // Invalid UTF-8 is replaced rather than thrown on, as tool answers may carry text from
  // elsewhere.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ServerResponse reply(const json& envelope) {
  return ServerResponse{200, "application/json", compact(envelope)};
}

// Sent with HTTP status 200, since the failure belongs to JSON-RPC and not to HTTP. The id is null
// when the request had none that could be read.
ServerResponse invalid_request(const json* id) {
  return reply(json{{"error", {{"code", -32600}, {"message", "Invalid JSON-RPC"}}},
                    {"id", id ? *id : json(nullptr)},
                    {"jsonrpc", "2.0"}});
}

using header_check::authorized;
using header_check::visible;

json initialize_result(const json& root) {
  std::string_view version = kDefaultVersion;
  const auto params = root.find("params");
  if (params != root.end() && params->is_object()) {
    const auto asked = params->find("protocolVersion");
    if (asked != params->end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      // Echoes the client's version if it is listed. `version` then views a string inside `root`,
      // which stays alive until the reply below has copied it.
      if (std::ranges::find(kVersions, text) != kVersions.end()) version = text;
    }
  }
  return json{{"capabilities", {{"tools", json::object()}}},
              {"protocolVersion", version},
              {"serverInfo", {{"name", "zevud-ade"}, {"version", "0.1.0"}}}};
}

json tool_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"text", std::move(text)}, {"type", "text"}}})},
              {"isError", is_error}};
}

// Does nothing for a run without a console entry, so callers need not ask. The lock is held for
// the push alone.
void push(Context& context, std::string_view label, const std::string& text) {
  if (!context.console_run) return;
  const auto console = context.controller->console();
  std::lock_guard lock(console->mutex);
  console->console.push(*context.console_run, label, text);
}

// The console's name of a call: the tool named, when it is a tool of the run, else "Unknown tool";
// and the call's arguments (null when it has none).
std::pair<std::string, json> named_call(const Context& context, const json* params) {
  std::string label = "Unknown tool";
  json arguments = nullptr;
  if (params && params->is_object()) {
    const auto name = params->find("name");
    if (name != params->end() && name->is_string()) {
      const auto names = tools_for(context.kind);
      // Only a name from the run's own tool list becomes the label; other names sent by the caller
      // do not get into the console as a label.
      if (std::ranges::find(names, name->get_ref<const std::string&>()) != names.end())
        label = name->get<std::string>();
    }
    const auto given = params->find("arguments");
    if (given != params->end()) arguments = *given;
  }
  return {std::move(label), std::move(arguments)};
}

void push_call(Context& context, const std::string& label, const json& arguments) {
  push(context, "Tool call", label + " " + tool_args_summary(label, arguments));
}

// The "Tool result" line and the reply of a finished call.
json finish_call(Context& context, const std::string& label, const util::Result<json>& answer) {
  // The console and the agent get different texts. For the error "Make setup scope ended" the
  // console shows the label, an arrow, "validation/error: Make setup scope ended" and the retry
  // hint, while the agent gets the bare sentence marked as an error.
  if (!answer) {
    push(context, "Tool result",
         label + " \xe2\x86\x92 validation/error: " + answer.error() + std::string(kRetry));
    return tool_result(answer.error(), true);
  }
  // The console gets a summary, the agent the full answer as compact JSON text.
  push(context, "Tool result", label + " \xe2\x86\x92 " + tool_result_summary(label, *answer));
  return tool_result(compact(*answer), false);
}

// Answered without the gate: the connection stays unadmitted.
boost::asio::awaitable<ServerResponse> method_not_allowed(ServerRequest) {
  co_return ServerResponse{405, {}, {}, false};
}

// The one route, "/mcp": POST to the handler, GET answered 405.
std::vector<platform::http::Route> routes_for(std::shared_ptr<Context> context) {
  std::vector<platform::http::Route> routes;
  // The handler holds the context by shared pointer, so a request being served keeps it alive even
  // after the `Server` is gone.
  routes.push_back({"/mcp", "POST", [context](ServerRequest request) {
                      return handle(context, std::move(request));
                    }});
  routes.push_back({"/mcp", "GET", method_not_allowed});
  return routes;
}

}  // namespace

Server::Server(agent::run_scope::RunScope scope, std::shared_ptr<std::atomic<bool>> outcome,
               std::string url, std::string token, std::vector<std::string> tools,
               std::unique_ptr<platform::http::LoopbackServer> listener)
    : scope(std::move(scope)),
      outcome(std::move(outcome)),
      url(std::move(url)),
      token(std::move(token)),
      tools(std::move(tools)),
      listener_(std::move(listener)) {}

Server::~Server() {
  // Revoked before the listener goes, so that a call in flight is abandoned and a request arriving
  // on a connection still open meets 410 instead of a live run.
  scope.revoke();
  listener_.reset();
}

boost::asio::awaitable<util::Result<std::unique_ptr<Server>>> Server::start_for_run(
    std::uint64_t kind, std::uint64_t identifier, std::optional<std::uint64_t> console_run,
    std::shared_ptr<agent::RuntimeControl> controller,
    std::shared_ptr<agent::adapter::AgentExchange> exchange, std::uint64_t generation) {
  // 1–2. The listener and its address.
  const auto executor = co_await boost::asio::this_coro::executor;
  // Bound before the scope is requested: if no port can be had, the controller has not started a
  // run that would need ending.
  auto listener = platform::http::LoopbackServer::bind(
      executor, platform::http::ServerOptions{.body_limit = kBodyLimit});
  if (!listener) {
    co_return util::fail(listener.error() == platform::http::LoopbackServer::BindError::bind
                             ? "Cannot bind local MCP"
                             : "Cannot read MCP port");
  }
  const std::string host = "127.0.0.1:" + std::to_string((*listener)->port());
  // 3. The token.
  auto token = util::ids::secret();
  if (!token) co_return util::fail("Cannot generate MCP token");
  // 4. The run's scope, from the controller.
  auto scope = kind == kTakeCompile || kind == kMakeSetup ? controller->start_take_run(generation)
                                                          : controller->start_run(generation);
  if (!scope) co_return util::fail(scope.error());
  // 5–6. The context, the route and the serving task.
  auto outcome = std::make_shared<std::atomic<bool>>(false);
  // Token and scope are copied here because the `Server` below takes the originals by move; doing
  // it the other way round would leave the context with moved-from values.
  auto context = std::make_shared<Context>(kind, identifier, console_run, *token, host, *scope,
                                           std::move(controller), std::move(exchange), outcome);
  (*listener)->serve(routes_for(context));
  // 7.
  co_return std::unique_ptr<Server>(new Server(std::move(*scope), std::move(outcome),
                                               "http://" + host + "/mcp", std::move(*token),
                                               tools_for(kind), std::move(*listener)));
}

boost::asio::awaitable<ServerResponse> handle(std::shared_ptr<Context> context,
                                              ServerRequest request) {
  // 1–4. The gate; every refusal has an empty body.
  if (request.has("Origin")) co_return forbidden();
  const auto* host = request.first("Host");
  if (!host || !visible(*host) || *host != context->host) co_return forbidden();
  const auto* authorization = request.first("Authorization");
  if (!authorization || !visible(*authorization) || !authorized(*authorization, context->token))
    co_return forbidden();
  // Comes after the token check, so a caller without the token cannot learn from the status
  // whether the run has ended.
  if (!context->scope.is_active()) co_return refuse(410);

  // 5. One JSON value.
  auto parsed = util::json::ParsedText::parse(request.body, util::json::Limits{.max_bytes = kBodyLimit});
  if (!parsed) co_return invalid_json();
  // Held by shared pointer because `id`, `given` and the tool's arguments all point into the tree
  // across the awaits below.
  const auto text = std::make_shared<const util::json::ParsedText>(std::move(*parsed));
  const json& root = text->root();
  // 6–8. The id, the version, notifications.
  const json* id = nullptr;
  // The id is looked up before the version is judged so that the error can name it: {"id":7}
  // without "jsonrpc" is answered with id 7, and the array [1] with id null.
  if (root.is_object()) {
    const auto found = root.find("id");
    if (found != root.end()) id = &*found;
  }
  const auto version = root.is_object() ? root.find("jsonrpc") : root.end();
  if (!root.is_object() || version == root.end() || *version != "2.0") {
    co_return invalid_request(id);
  }
  // Placed after the version check, so a message lacking both id and version gets an error reply,
  // while a well-formed notification gets 202 and is not executed.
  if (!id) co_return refuse(202);

  // 9–10. The method.
  json envelope{{"id", *id}, {"jsonrpc", "2.0"}};
  const auto method = root.find("method");
  // A method that is absent or not a string turns into the empty name and falls through to "Method
  // not found".
  const std::string name =
      method != root.end() && method->is_string() ? method->get<std::string>() : std::string();
  if (name == "ping") {
    envelope["result"] = json::object();
  } else if (name == "initialize") {
    envelope["result"] = initialize_result(root);
  } else if (name == "tools/list") {
    auto tools = co_await schemas_for(context);
    envelope["result"] = json{{"tools", std::move(tools)}};
  } else if (name == "tools/call") {
    const auto params = root.find("params");
    // Null when "params" is absent; the call is still made, and the console labels it "Unknown
    // tool".
    const json* given = params == root.end() ? nullptr : &*params;
    auto result = co_await call(context, text, given);
    envelope["result"] = std::move(result);
  } else {
    envelope["error"] = json{{"code", -32601}, {"message", "Method not found"}};
  }
  co_return reply(envelope);
}

// Compile and setup runs have fixed schemas and return before the exchange is asked. For other
// kinds the schemas are restricted to the assets eligible at this moment, so two listings in one
// run may differ.
boost::asio::awaitable<json> schemas_for(std::shared_ptr<Context> context) {
  if (context->kind == kTakeCompile) co_return take::schemas();
  if (context->kind == kMakeSetup) co_return rfq::setup::schemas();
  std::vector<std::string> eligible;
  auto snapshot = co_await context->exchange->snapshot();
  // A failed snapshot does not fail the listing; the schemas are then restricted with an empty
  // list of assets.
  if (snapshot) eligible = eligible_assets(*context->controller, *snapshot);
  co_return restrict_schemas(tool_schemas_for(context->kind), eligible);
}

boost::asio::awaitable<json> call(std::shared_ptr<Context> context,
                                  std::shared_ptr<const util::json::ParsedText> text,
                                  const json* params) {
  const auto scope = context->scope;
  // 2–3. The console's name of the call and its "Tool call" line.
  const auto named = named_call(*context, params);
  // Written before the tool runs, so a call that is later abandoned still leaves its "Tool call"
  // line; no "Tool result" line follows it.
  push_call(*context, named.first, named.second);
  // 4. The call, abandoned when the run's scope is revoked first.
  auto answer = co_await scope.while_active(call_inner(context, text, params));
  // Both tests matter. A failure under a live scope is the tool's own error and goes to the
  // console, and an answer that was completed is delivered even if the scope has ended since.
  if (!answer && !scope.is_active())
    co_return tool_result(std::string(agent::run_scope::kRunEnded), true);
  // 5–6. "Tool result" and the reply.
  co_return finish_call(*context, named.first, answer);
}

}  // namespace mcp
