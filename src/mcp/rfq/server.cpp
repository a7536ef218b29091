/*
 * Answers JSON-RPC requests for one RFQ's pricing run on a loopback port. `start_pricing` checks
 * that scope, job and inputs agree, binds a listener, makes the token and puts everything a
 * request needs into one constant `Session`, which the route's handler shares. `handle` then takes
 * each POST through the header gate, the job check, the parse and the method dispatch, and hands
 * "tools/call" to `call_tool`. The session must be complete before `serve`, since requests read it
 * without a lock.
 */
#include "mcp/rfq/server.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "mcp/header_check.hpp"
#include "mcp/rfq/pricing/catalogue.hpp"
#include "mcp/rfq/tools.hpp"
#include "util/ids.hpp"
#include "util/json/parse.hpp"
#include "util/json/parsed_text.hpp"

namespace mcp::rfq {

namespace {

using nlohmann::json;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

// 64 KiB, given both to the listener as its body limit and to the parser as its byte limit; keep
// the two equal so that neither stage accepts what the other refuses.
constexpr std::size_t kBodyLimit = 65536;

ServerResponse refuse(unsigned status) { return ServerResponse{status, {}, {}}; }

// The gate's refusal: the connection stays unadmitted.
ServerResponse forbidden() { return ServerResponse{403, {}, {}, false}; }

using header_check::authorized;
using header_check::visible;

ServerResponse reply(json envelope) {
  // With `replace`, a string holding invalid UTF-8 is written with replacement characters; the
  // default handler would throw out of the request instead.
  return ServerResponse{200, "application/json",
                        envelope.dump(-1, ' ', false, json::error_handler_t::replace)};
}

json initialize_result() {
  return json{{"capabilities", {{"tools", json::object()}}},
              {"protocolVersion", "2025-03-26"},
              {"serverInfo", {{"name", "maker-rfq-calculation"}, {"version", "1"}}}};
}

}  // namespace

boost::asio::awaitable<ServerResponse> handle(std::shared_ptr<const Session> session,
                                              ServerRequest request) {
  // The gate, in order; every refusal has an empty body.
  if (request.has("Origin")) co_return forbidden();
  const auto* host = request.first("Host");
  // The pointer is tested before it is read, and the match is exact: "localhost:PORT" is refused
  // although it may reach the same listener.
  if (!host || !visible(*host) || *host != session->expected_host) co_return forbidden();
  const auto* authorization = request.first("Authorization");
  if (!authorization || !visible(*authorization) || !authorized(*authorization, session->token))
    co_return forbidden();
  // Asked after the token check, so 410 is seen just by a caller that holds the token; others get
  // 403 whether the job runs or not.
  if (!session->context.is_active()) co_return refuse(410);

  auto parsed = util::json::ParsedText::parse(request.body, util::json::Limits{.max_bytes = kBodyLimit});
  if (!parsed) co_return refuse(400);
  // Shared because `arguments` below points into this tree while `call_tool` is suspended; the
  // tree must outlive that call.
  const auto text = std::make_shared<const util::json::ParsedText>(std::move(*parsed));
  const json& root = text->root();
  // For a root that is not an object `find` is skipped, and the test below stops at `is_object()`
  // before it would read through the end iterator.
  const auto version = root.is_object() ? root.find("jsonrpc") : root.end();
  if (!root.is_object() || version == root.end() || *version != "2.0") co_return refuse(400);
  const auto id = root.find("id");
  // A request without an id is a JSON-RPC notification: it gets 202 and its method is not run. An
  // id that is present but null still gets a reply.
  if (id == root.end()) co_return refuse(202);

  json envelope{{"id", *id}, {"jsonrpc", "2.0"}};
  const auto method = root.find("method");
  // A missing method or one that is not a string becomes the empty name, which matches no branch
  // and ends in -32601.
  const std::string name = method != root.end() && method->is_string() ? method->get<std::string>() : "";
  if (name == "ping") {
    envelope["result"] = json::object();
  } else if (name == "initialize") {
    envelope["result"] = initialize_result();
  } else if (name == "tools/list") {
    envelope["result"] = json{{"tools", pricing::schemas(*session->pricing)}};
  } else if (name == "tools/call") {
    const auto params = root.find("params");
    std::string tool;
    // Stays null when the call has no "arguments" or its "params" is not an object; an explicit
    // JSON null gives a non-null pointer to a null value.
    const json* arguments = nullptr;
    if (params != root.end() && params->is_object()) {
      const auto named = params->find("name");
      if (named != params->end() && named->is_string()) tool = named->get<std::string>();
      const auto given = params->find("arguments");
      if (given != params->end()) arguments = &*given;
    }
    envelope["result"] = co_await call_tool(session, std::move(tool), text, arguments);
  } else {
    envelope["error"] = json{{"code", -32601}, {"message", "Method not found"}};
  }
  co_return reply(std::move(envelope));
}

boost::asio::awaitable<util::Result<std::unique_ptr<Server>>> Server::start_pricing(
    std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing, agent::rfq::Context context,
    std::shared_ptr<const agent::rfq::calculation::Engine> engine,
    agent::rfq::calculation::Inputs inputs) {
  // 1–2. The scope still identifies the offer it was made from.
  const auto& scope = pricing->scope;
  // Makes the scope again from the offer as it now stands, with the old scope's revisions and
  // request token. A difference from the stored scope therefore means that the offer's terms no
  // longer match it.
  const auto rebuilt = agent::rfq::orchestration::Scope::create(
      pricing->offer, scope.revision(), scope.configuration_revision(), scope.request_token());
  if (!rebuilt) co_return util::fail("Invalid RFQ scope");
  if (*rebuilt != scope) co_return util::fail("RFQ immutable terms changed");
  // 3. One RFQ throughout.
  if (scope.rfq_id() != context.rfq_id() || scope.revision() != context.revision() ||
      !(inputs.contract == pricing->offer.contract))
    co_return util::fail("RFQ pricing scope mismatch");
  // 4. A job that is current and an engine that can run.
  if (!context.is_active() || !engine || !engine->runtime().unchanged() ||
      inputs.rfq_id != context.rfq_id() || inputs.revision != context.revision())
    co_return util::fail("RFQ calculation capability is unavailable");
  // 5–6. The listener.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto listener = platform::http::LoopbackServer::bind(
      executor, platform::http::ServerOptions{.body_limit = kBodyLimit});
  if (!listener) {
    co_return util::fail(listener.error() == platform::http::LoopbackServer::BindError::bind
                             ? "Cannot bind RFQ MCP"
                             : "Cannot read RFQ MCP port");
  }
  const std::string host = "127.0.0.1:" + std::to_string((*listener)->port());
  // 7. The token (the listener closes with its handle on failure).
  auto token = util::ids::secret();
  if (!token) co_return util::fail("Cannot create RFQ capability");
  // 8–10. The session, the route and the serving task.
  auto tool_names = pricing::tools(*pricing);
  // `inputs` served the checks above and is not kept; the calculation tool fetches fresh ones
  // through `pricing`. `context` and `engine` are moved from here on, so they can't be used below.
  auto session = std::make_shared<const Session>(Session{std::move(context), std::move(engine),
                                                         std::move(*token), host, pricing,
                                                         std::move(tool_names)});
  std::vector<platform::http::Route> routes;
  routes.push_back({"/mcp", "POST", [session](ServerRequest request) {
                      return handle(session, std::move(request));
                    }});
  (*listener)->serve(std::move(routes));
  // 11.
  co_return std::unique_ptr<Server>(
      new Server(std::move(session), "http://" + host + "/mcp", std::move(*listener)));
}

util::Result<Endpoint> Server::endpoint_for(const agent::rfq::Context& context) const {
  // Both conditions are needed: another job may be active, and the right job may have ended. The
  // returned `Endpoint` holds references into this server and its session, so it must not outlive
  // the server.
  if (context.job() != session_->context.job() || !context.is_active())
    return util::fail("RFQ capability belongs to another or ended job");
  return Endpoint{url_, session_->token, session_->tool_names};
}

}  // namespace mcp::rfq
