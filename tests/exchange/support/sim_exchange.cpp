#include "exchange/support/sim_exchange.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/http/client.hpp"
#include "util/async/runtime.hpp"

extern char** environ;

namespace exchange::testing {

SimExchange::SimExchange(util::async::Runtime& runtime) : runtime_(runtime) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = std::string(VELTRANO_SOURCE_DIR) + "/tools/sim-exchange/sim-exchange";
  char python[] = "/usr/bin/python3";
  char taker[] = "--taker-per-minute";
  char none[] = "0";
  char* argv[] = {python, const_cast<char*>(program.c_str()), taker, none, nullptr};
  const int spawned = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start the simulated exchange");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no start-up line");
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("the simulated exchange ended at start");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  const auto urls = nlohmann::json::parse(line.substr(0, line.find('\n')));
  ws_url_ = urls.at("EXCHANGE_WS_URL");
  http_url_ = urls.at("EXCHANGE_HTTP_URL");
  control_url_ = urls.at("CONTROL_URL");
}

SimExchange::~SimExchange() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::close(out_);
}

nlohmann::json SimExchange::control(const std::string& path, const nlohmann::json& body) {
  return runtime_.block_on([](std::string url, nlohmann::json body,
                              util::async::Runtime& runtime) -> boost::asio::awaitable<nlohmann::json> {
    platform::http::ClientOptions options;
    options.use_proxy = false;
    options.timeout = std::chrono::seconds(10);
    auto client = platform::http::Client::create(runtime.executor(), options);
    if (!client) throw std::runtime_error(client.error());
    platform::http::Request request(body.is_null() ? platform::http::Method::get
                                                   : platform::http::Method::post,
                                    std::move(url));
    if (!body.is_null()) request.set_body(body.dump(), "application/json");
    auto response = co_await (*client)->send(std::move(request));
    if (!response) throw std::runtime_error(response.error());
    auto text = co_await response->read_body(1 << 24);
    if (!text) throw std::runtime_error(text.error().sentence);
    co_return nlohmann::json::parse(*text);
  }(control_url_ + path, body, runtime_));
}

keychain::DeviceKey SimExchange::create_key() {
  const auto created = control("/keys/create", nlohmann::json::object());
  std::string secret = created.at("api_key");
  return keychain::DeviceKey{created.at("key").at("id").get<std::string>(),
                             created.at("account_id").get<std::string>(),
                             util::SecretBuffer::take(secret)};
}

nlohmann::json SimExchange::received() { return control("/received").at("received"); }

std::vector<nlohmann::json> SimExchange::received(const std::string& channel) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : received()) {
    if (entry.value("channel", "") == channel) out.push_back(entry);
  }
  return out;
}

bool SimExchange::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                             const std::function<void()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace exchange::testing
