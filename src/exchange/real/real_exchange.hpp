#pragma once

// The exchange client: a thin facade in front of one connection task per signed-in session. It
// owns the snapshot channel and the session slot; every operation on the live connection is a
// command with a one-shot reply and a time limit.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/exchange_client.hpp"
#include "platform/http/client.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class MakerLifecycle;
class MakerLifecycleSlot;
}  // namespace agent
namespace agent::workflow {
struct Guarded;
class PolicySource;
}  // namespace agent::workflow
namespace exchange::protocol::replay {
class CheckpointStore;
}  // namespace exchange::protocol::replay
namespace util::async {
class Runtime;
}  // namespace util::async

namespace exchange::real {

class Publisher;
struct Session;

// "Invalid exchange URL" when the text is not an absolute URL; "Exchange URL must use TLS (or
// 127.0.0.1 in development), without credentials, query or fragment" when it breaks a rule.
util::Status validate_url(std::string_view text, bool websocket);

struct Options {
  // The clock of the task's timers and of the facade's time limits.
  util::async::Clock* clock = &util::async::Clock::steady();
  // Settings of each session's HTTP client besides its limit of 700 ms per request.
  platform::http::ClientOptions http;
  // The replay checkpoints every session loads and saves (none: kept in memory for this client).
  std::shared_ptr<protocol::replay::CheckpointStore> checkpoints;
};

// The folder of the data directory that holds the replay checkpoints of the event stream.
inline constexpr std::string_view kCheckpointFolder = "real-stream-checkpoints";

class RealExchange final : public ExchangeClient {
 public:
  static util::Result<std::shared_ptr<RealExchange>> create(util::async::Runtime& runtime,
                                                            std::string ws_url,
                                                            std::string http_url,
                                                            Options options = {});
  // As `create`, with the replay checkpoints kept by `checkpoints`.
  static util::Result<std::shared_ptr<RealExchange>> with_checkpoint_store(
      util::async::Runtime& runtime, std::string ws_url, std::string http_url,
      std::shared_ptr<protocol::replay::CheckpointStore> checkpoints, Options options = {});
  ~RealExchange() override;

  // The sheet withdrawal policy source: the agent workflow of the signed-in account, held without
  // owning it; every session's task reads the assets the user withdrew from it.
  void set_sheet_policy_source(std::weak_ptr<agent::workflow::Guarded> workflow);
  // The maker risk policy source: the agent workflow of the signed-in account, held without
  // owning it; every session's task reads it whenever it needs the policy.
  void set_risk_policy_source(std::weak_ptr<agent::workflow::Guarded> workflow);
  bool supports_maker_risk() const;
  // The Make lane's lifecycle, latched by the task when the connection is lost or refused.
  void set_maker_lifecycle(std::weak_ptr<agent::MakerLifecycle> lifecycle);

  boost::asio::awaitable<util::Status> refresh_sheet_policy(bool disconnect_fallback) override;
  boost::asio::awaitable<util::Status> resume_maker_risk() override;
  boost::asio::awaitable<util::Status> connect(const keychain::DeviceKey& key) override;
  boost::asio::awaitable<util::Status> heartbeat() override;
  boost::asio::awaitable<util::Status> send_partial_sheet_update(PartialSheetUpdate update) override;
  boost::asio::awaitable<util::Status> set_quote_assets(std::vector<std::string> symbols) override;
  util::Status try_set_quote_assets(std::vector<std::string> symbols) override;
  boost::asio::awaitable<util::Status> cancel_all_sheets() override;
  boost::asio::awaitable<util::Result<custom::maker::WithdrawAllAck>> withdraw_custom_quotes(
      std::uint64_t update_id) override;
  boost::asio::awaitable<util::Status> resume() override;
  boost::asio::awaitable<util::Status> reconnect() override;
  boost::asio::awaitable<void> disconnect() override;
  util::async::WatchReceiver<ExchangeSnapshot> subscribe() const override;

  RealExchange(util::async::Runtime& runtime, std::string ws_url, std::string http_url,
               Options options);

 private:
  template <typename Build>
  boost::asio::awaitable<util::Status> command(Build build);

  util::async::Runtime& runtime_;
  std::string ws_url_;
  std::string http_url_;
  Options options_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<agent::workflow::PolicySource> risk_policy_;
  std::shared_ptr<agent::workflow::PolicySource> sheet_policy_;
  std::shared_ptr<agent::MakerLifecycleSlot> maker_lifecycle_;
  util::async::AsyncMutex session_mutex_;
  std::unique_ptr<Session> session_;  // under session_mutex_
};

}  // namespace exchange::real
