#include "exchange/support/sim_exchange.hpp"

#include <stdexcept>
#include <thread>

#include "platform/http/client.hpp"
#include "util/async/runtime.hpp"

namespace exchange::testing {

namespace {

std::shared_ptr<platform::http::Client> control_client(util::async::Runtime& runtime) {
  platform::http::ClientOptions options;
  options.use_proxy = false;
  options.timeout = std::chrono::seconds(10);
  auto client = platform::http::Client::create(runtime.executor(), options);
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

}  // namespace

SimExchange::SimExchange(util::async::Runtime& runtime)
    : runtime_(runtime),
      process_({"--taker-per-minute", "0"}),
      control_client_(control_client(runtime)) {}

nlohmann::json SimExchange::control(const std::string& path, const nlohmann::json& body) {
  return runtime_.block_on([](std::shared_ptr<platform::http::Client> client, std::string url,
                              nlohmann::json body) -> boost::asio::awaitable<nlohmann::json> {
    platform::http::Request request(body.is_null() ? platform::http::Method::get
                                                   : platform::http::Method::post,
                                    std::move(url));
    if (!body.is_null()) request.set_body(body.dump(), "application/json");
    auto response = co_await client->send(std::move(request));
    if (!response) throw std::runtime_error(response.error());
    auto text = co_await response->read_body(1 << 24);
    if (!text) throw std::runtime_error(text.error().sentence);
    co_return nlohmann::json::parse(*text);
  }(control_client_, process_.control_url() + path, body));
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
