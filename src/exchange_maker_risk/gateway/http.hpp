#pragma once

// The maker risk settings over HTTP: GET and PUT of "/maker-risk-settings" under the exchange's
// base URL, the device key as bearer credential, one total limit of 5 s per request, no
// redirects, no retries, answers of at most 1 MiB. Keeps no state between requests and logs
// nothing.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "exchange_maker_risk/gateway/transport.hpp"
#include "platform/http/client.hpp"
#include "util/result.hpp"

namespace exchange_maker_risk::gateway {

class Http final : public Transport {
 public:
  static constexpr std::size_t kMaxBody = 1'048'576;

  // An https base URL, or http on 127.0.0.1, localhost or [::1]; no user, password, query or
  // fragment ("Invalid exchange risk URL"). "Exchange risk HTTP unavailable" when the client
  // cannot be built. `options` is for tests (a trust anchor); its time limit is replaced.
  static util::Result<std::shared_ptr<Http>> create(std::string_view base_url,
                                                    platform::http::ClientOptions options = {});

  Http(std::string base, std::shared_ptr<platform::http::Client> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<Settings, Error>> get(const Admission& admission) override;
  boost::asio::awaitable<std::expected<Ack, Error>> put(const Admission& admission,
                                                        const Update& update) override;

  const std::string& base() const { return base_; }

 private:
  std::string base_;  // without trailing "/"
  std::shared_ptr<platform::http::Client> client_;
};

}  // namespace exchange_maker_risk::gateway
