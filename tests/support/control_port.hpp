#pragma once

// Requests to the simulated exchange's control port: JSON in, JSON out, over one plain HTTP
// client that the caller keeps for all of them (each new client reads the system's trust store).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::http {
class Client;
}

namespace test_support {

// A client for the control port: no proxy, 10 s per request. Throws when it cannot be made.
std::shared_ptr<platform::http::Client> control_client();

// POSTs `body` to `url` (a GET when it is null) and gives the answer's JSON; throws on a failed
// request, an unreadable answer or one that is not JSON.
boost::asio::awaitable<nlohmann::json> control_request(std::shared_ptr<platform::http::Client> client,
                                                       std::string url, nlohmann::json body);

}  // namespace test_support
