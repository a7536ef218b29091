/*
 * Starts one run's tool server against a fake controller and talks to it as a client would.
 * `start` hands the server the controller, an exchange adapter and the current settings
 * generation, and keeps the server on success. Tool calls then go from `tool` through
 * `tool_params`, `post` and `send`, each adding one layer, from the JSON-RPC body to the admitted
 * headers to a fresh connection. The address and token come from the running server, so a
 * successful `start` must precede any request.
 */
#include "mcp/support/agent_run.hpp"

namespace mcp_test {

exchange::ExchangeSnapshot listing(const std::vector<std::string>& symbols) {
  exchange::ExchangeSnapshot snapshot;
  // Set even when no symbols are given: an empty catalog differs from an absent one.
  snapshot.catalog_assets = std::vector<assets::AssetInfo>{};
  for (const auto& symbol : symbols)
    snapshot.catalog_assets->push_back(assets::AssetInfo{symbol, "USDT", std::nullopt});
  return snapshot;
}

AgentRun::AgentRun() {
  auto running = *control->settings.borrow();
  running.enabled = true;
  control->settings.send(running);
}

// The server goes while the threads of `io` still run.
AgentRun::~AgentRun() { server.reset(); }

bool AgentRun::start(std::uint64_t kind, std::uint64_t identifier,
                     std::optional<std::uint64_t> console_run) {
  console = console_run;
  const auto generation = control->settings.borrow()->generation;
  std::shared_ptr<agent::adapter::AgentExchange> used = adapter;
  if (!used) used = exchange;
  auto started = io.await(mcp::Server::start_for_run(kind, identifier, console_run, control, used,
                                                     generation));
  if (!started) {
    failure = started.error();
    return false;
  }
  server = std::move(*started);
  return true;
}

std::uint16_t AgentRun::port() const {
  // The port follows the last colon, and stoi stops at the first non-digit: ":8123/path" gives
  // 8123.
  const auto colon = server->url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(server->url.substr(colon + 1)));
}

http_peer::Reply AgentRun::send(const std::string& bytes) {
  http_peer::Client client(port());
  return client.exchange(bytes);
}

http_peer::Reply AgentRun::post(const std::string& body) { return send(http_peer::post(admitted(), body)); }

std::pair<bool, std::string> AgentRun::tool_params(const nlohmann::json& params) {
  nlohmann::json body{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}};
  if (!params.is_null()) body["params"] = params;
  const auto reply = post(body.dump());
  // Parsing without exceptions lets a non-JSON reply come back as its status and body.
  const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || parsed.is_discarded() || !parsed.contains("result"))
    return {true, std::to_string(reply.status) + " " + reply.body};
  const auto& result = parsed["result"];
  return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
}

std::pair<bool, std::string> AgentRun::tool(const std::string& name, const nlohmann::json& arguments) {
  return tool_params({{"name", name}, {"arguments", arguments}});
}

nlohmann::json AgentRun::list() {
  const auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // A JSON reply without a result, such as an error, yields null here.
  return nlohmann::json::parse(reply.body)["result"]["tools"];
}

void AgentRun::change_settings(bool paused) {
  control->change([paused](agent::Settings& settings) { settings.paused = paused; });
}

std::string AgentRun::console_text() {
  // The text is copied out before the lock is released.
  std::lock_guard lock(control->shared_console->mutex);
  for (const auto& run : control->shared_console->console.runs())
    if (console && run.id == *console) return run.text;
  return {};
}

}  // namespace mcp_test
