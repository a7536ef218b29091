#pragma once

// The HTTPS client of the exchange's custom RFQ market, one per lane: requests carry the device
// key, answers are read within 2 MiB, checked against their schemas and decoded; mutations count
// as done only when the acknowledgment echoes them; nothing is retried. It also holds the accept
// lock, the accept latch and the two take-side throttles.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/gateway/accept_latch.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/gateway/create/create_error.hpp"
#include "exchange/custom/gateway/credential.hpp"
#include "exchange/custom/gateway/intent/intent_error.hpp"
#include "exchange/custom/gateway/intent/intent_throttle.hpp"
#include "exchange/custom/gateway/maker/maker_error.hpp"
#include "exchange/custom/gateway/preview_error.hpp"
#include "exchange/custom/gateway/preview_throttle.hpp"
#include "exchange/custom/gateway/settings/maker_settings.hpp"
#include "exchange/custom/intent.hpp"
#include "exchange/custom/maker/quotes_page.hpp"
#include "exchange/custom/maker/risk.hpp"
#include "exchange/custom/maker/subscriptions_page.hpp"
#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "exchange/custom/message.hpp"
#include "exchange/custom/preview.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "exchange/custom/rfqs_page.hpp"
#include "platform/http/client.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace exchange::custom::gateway {

struct GatewayOptions {
  // The monotonic time of the throttles and the risk snapshots.
  const util::async::Clock* clock = &util::async::Clock::steady();
  // Settings of the HTTP client; its time limit is replaced by the gateway's 5 seconds.
  platform::http::ClientOptions http;
};

template <typename T>
using MakerResult = std::expected<T, maker::MakerError>;

class Gateway {
 public:
  static constexpr std::size_t kMaxBody = 2'097'152;

  // Checks the configured base URL (https, or http to localhost, 127.0.0.1 or [::1]; no user
  // name, password, query or fragment) and builds the client. The base is the text as configured
  // with its trailing "/" removed.
  static util::Result<std::shared_ptr<Gateway>> make(std::string_view base_url,
                                                     GatewayOptions options = {});

  const std::string& base() const { return base_; }
  AcceptLatch& latch() { return latch_; }

  // Adds "Authorization: Bearer <secret>", marked sensitive. A control character in the value:
  // "Invalid custom credential".
  static util::Status auth(platform::http::Request& request, Credential credential);

  // The body (at most 2 MiB) of a 2xx answer as one JSON document.
  boost::asio::awaitable<util::Result<nlohmann::json>> response_value(
      platform::http::Response response);
  // The same, checked against the named schema and decoded.
  boost::asio::awaitable<util::Result<Message>> response(platform::http::Response response,
                                                         std::string_view schema);
  // An authenticated GET of the base followed by `path` (already encoded).
  boost::asio::awaitable<util::Result<Message>> read(std::string path, std::string_view schema,
                                                     Credential credential);
  // One RFQ's status, under the accept lock; reconciles the accept latch.
  boost::asio::awaitable<util::Result<RfqStatus>> request(std::string rfq_id, Credential credential);

  // Sends a cancel, an accept (under the accept lock, latched first) or a maker mutation, and
  // returns the acknowledgment that echoes it.
  boost::asio::awaitable<util::Result<Ack>> mutate(Command command, Credential credential);
  // A maker mutation (subscription, submit, update, withdraw) with typed errors.
  boost::asio::awaitable<MakerResult<Ack>> maker_mutate(Command command, Credential credential);

  // Maker reads: one page of quotes or subscriptions (cursor: the previous page's next_cursor),
  // the maker's view of one RFQ, the risk snapshot, the settings.
  boost::asio::awaitable<MakerResult<custom::maker::QuotesPage>> maker_quotes(
      Credential credential, std::optional<std::string> cursor);
  boost::asio::awaitable<MakerResult<custom::maker::Rfq>> maker_rfq(Credential credential,
                                                                    std::string rfq_id);
  boost::asio::awaitable<MakerResult<custom::maker::SubscriptionsPage>> maker_subscriptions(
      Credential credential, std::optional<std::string> cursor);
  boost::asio::awaitable<MakerResult<custom::maker::FreshRisk>> custom_risk(Credential credential);
  boost::asio::awaitable<MakerResult<settings::MakerSettings>> maker_settings(Credential credential);
  boost::asio::awaitable<MakerResult<settings::MakerSettingsAck>> update_maker_settings(
      Credential credential, settings::MakerSettingsUpdate update);
  boost::asio::awaitable<MakerResult<custom::maker::WithdrawAllAck>> withdraw_all(
      Credential credential, std::uint64_t update_id);

  // Take side.
  boost::asio::awaitable<std::expected<Preview, PreviewError>> preview(Command command,
                                                                       Credential credential);
  boost::asio::awaitable<std::expected<IntentResponse, intent::IntentError>> intent(
      std::string text, Credential credential);
  boost::asio::awaitable<std::expected<RfqStatus, create::CreateError>> create(Command command,
                                                                                Credential credential);
  boost::asio::awaitable<util::Result<RfqsPage>> requests(std::optional<std::string> cursor,
                                                          Credential credential);

  struct Answer;  // gateway.cpp

  Gateway(std::string base, std::shared_ptr<platform::http::Client> client,
          const util::async::Clock& clock);

 private:
  boost::asio::awaitable<util::Result<Answer>> read_answer(platform::http::Response response);
  template <typename Record>
  boost::asio::awaitable<MakerResult<Record>> maker_exchange(Credential credential,
                                                             platform::http::Method method,
                                                             std::string path,
                                                             std::optional<std::string> body,
                                                             std::string_view schema,
                                                             bool settings_route);
  template <typename Record, typename Error, typename Classify>
  boost::asio::awaitable<std::expected<Record, Error>> take_exchange(platform::http::Request request,
                                                                     std::string_view schema,
                                                                     Classify classify);

  std::string base_;
  std::shared_ptr<platform::http::Client> client_;
  const util::async::Clock& clock_;
  util::async::AsyncMutex accept_lock_;
  AcceptLatch latch_;
  std::mutex preview_mutex_;
  PreviewThrottle preview_throttle_;
  std::mutex intent_mutex_;
  intent::IntentThrottle intent_throttle_;
};

// `path` (normalised as a URL path) with the query limit=<limit> and, when given, cursor=<cursor>,
// form-encoded.
std::string page(std::string_view path, std::optional<std::string_view> cursor, std::uint64_t limit);

namespace maker {
// `path` with the query limit=50 and, when given, the cursor: 1 to 2048 bytes of text without
// control characters, else invalidRequest.
std::expected<std::string, MakerError> maker_page(std::string_view path,
                                                  std::optional<std::string_view> cursor);
}  // namespace maker

}  // namespace exchange::custom::gateway
