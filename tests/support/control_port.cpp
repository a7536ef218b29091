/*
 * Makes the HTTP client for the control port and sends single JSON requests through it. Failures
 * of the client become exceptions, so a test coroutine sees either parsed JSON or a throw.
 */
#include "support/control_port.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/http/client.hpp"

namespace test_support {

std::shared_ptr<platform::http::Client> control_client() {
  platform::http::ClientOptions options;
  options.use_proxy = false;
  options.timeout = std::chrono::seconds(10);
  auto client = platform::http::Client::create(options);
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

// The parameters are taken by value so that they live in the coroutine across its suspensions. The
// answer's status is not examined: an error answer with a JSON body is returned like any other.
boost::asio::awaitable<nlohmann::json> control_request(std::shared_ptr<platform::http::Client> client,
                                                       std::string url, nlohmann::json body) {
  platform::http::Request request(body.is_null() ? platform::http::Method::get : platform::http::Method::post,
                                  std::move(url));
  if (!body.is_null()) request.set_body(body.dump(), "application/json");
  auto response = co_await client->send(std::move(request));
  if (!response) throw std::runtime_error(response.error());
  // The answer's body is capped at 2^24 bytes, 16 MiB.
  auto text = co_await response->read_body(1 << 24);
  if (!text) throw std::runtime_error(text.error().sentence);
  co_return nlohmann::json::parse(*text);
}

}  // namespace test_support
