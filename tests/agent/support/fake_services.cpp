/*
 * A small HTTP server on the loopback address that stands in for a run's tool server. Its single
 * thread takes one connection at a time, reads one request, records it as a ToolCall and answers
 * with fixed JSON, 200 or 401 depending on the bearer token. The constructor publishes url and
 * token before the thread starts. start_for_run makes a new server on each call and hands them all
 * the same call list, so a test can read the calls of several runs in one place.
 */
#include "agent/support/fake_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace agent_test {
namespace {

// The name must be given in lower case, as only the head is lowered; the value is cut from the
// original and keeps its case. The match needs a line break before the name and a colon after it,
// which is the 3 added below. A missing header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 3;
  const auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

}  // namespace

FakeToolServer::FakeToolServer(std::vector<std::string> offered, std::set<std::string> completing,
                               std::shared_ptr<std::vector<ToolCall>> calls)
    : completing_(std::move(completing)), calls_(std::move(calls)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  // The port was left at zero, so the system chose a free one; it is read back here for the url.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp";
  std::array<std::uint8_t, 32> bytes{};
  (void)util::random::fill(bytes);
  token = util::hex::encode(bytes);
  tools = std::move(offered);
  scope.emplace(0);
  thread_ = std::thread([this] { serve(); });
}

FakeToolServer::~FakeToolServer() {
  // Set before the shutdown, which makes a blocked accept4 fail so that serve returns and the join
  // can finish.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
  if (scope) scope->revoke();
}

void FakeToolServer::serve() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    std::size_t body_length = 0, head_end = std::string::npos;
    while (true) {
      const auto n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      // The + 2 keeps the line break that ends the last header. The leading "0" turns a missing
      // length into 0 and leaves "12" as 12.
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos)
        body_length = std::stoul("0" + header_value(request.substr(0, head_end + 2), "content-length"));
      // With the head ending at 100 and a length of 20, the request is complete at 124 bytes.
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) break;
    }
    ToolCall call;
    if (head_end != std::string::npos) {
      call.authorization = header_value(request.substr(0, head_end + 2), "authorization");
      call.authorized = call.authorization == "Bearer " + token;
      // Parsing without exceptions: a malformed body is discarded and leaves the tool name empty.
      const auto body = nlohmann::json::parse(request.substr(head_end + 4), nullptr, false);
      if (!body.is_discarded() && body.contains("params") && body["params"].contains("name"))
        call.tool = body["params"]["name"].get<std::string>();
    }
    // Set before the reply is written, so a client that has its answer finds the flag already up.
    if (call.authorized && completing_.contains(call.tool)) completed->store(true);
    {
      std::lock_guard lock(*calls_mutex_);
      calls_->push_back(call);
    }
    const std::string reply_body = call.authorized ? R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"
                                                   : R"({"error":"unauthorized"})";
    const std::string reply = std::string("HTTP/1.1 ") + (call.authorized ? "200 OK" : "401 Unauthorized") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" +
                              reply_body;
    (void)::write(client, reply.data(), reply.size());
    ::close(client);
  }
}

boost::asio::awaitable<util::Result<std::unique_ptr<mcp::Server>>> FakeToolServers::start_for_run(
    const agent::Settings&) {
  if (refuse) co_return util::fail(*refuse);
  auto server = std::make_unique<FakeToolServer>(tools, completing, calls);
  // Noted before ownership of the server moves to the caller.
  last_tokens.push_back(server->token);
  co_return std::unique_ptr<mcp::Server>(std::move(server));
}

}  // namespace agent_test
