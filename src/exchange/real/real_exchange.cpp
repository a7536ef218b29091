/*
 * Gives callers a handle on at most one running connection task. Each request becomes a command
 * with a one-shot reply, queued to the task and raced against a time limit, while state comes back
 * through the publisher's snapshots. command() and withdraw_custom_quotes hold the session mutex
 * only to copy the queue pointer, so a slow answer does not block other callers. connect creates
 * the queue, the session token and the task together; disconnect takes them apart and resets the
 * snapshot.
 */
#include "exchange/real/real_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "agent/maker_lifecycle.hpp"
#include "agent/workflow/policy_source.hpp"
#include "exchange/protocol/replay/store.hpp"
#include "exchange/real/actor.hpp"
#include "exchange/real/command_queue.hpp"
#include "exchange/real/publisher.hpp"
#include "keychain/bearer.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/url/url.hpp"

namespace exchange::real {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers both the wait for room in the queue and the wait for the answer.
constexpr auto kCommandLimit = 2s;
constexpr auto kWithdrawLimit = 700ms;
constexpr auto kDisconnectGrace = 100ms;
constexpr auto kSessionRequestLimit = 700ms;

constexpr std::string_view kDisconnected = "Exchange is disconnected";
constexpr std::string_view kTaskStopped = "Exchange task stopped";
constexpr std::string_view kTimedOut = "Exchange action timed out; connection may be unavailable";
constexpr std::string_view kMakerSocket = "Maker socket unavailable";
constexpr std::string_view kBusy = "Quote admission is busy";

// Returns nothing when the command could not be queued or its reply was dropped unanswered.
// `answer` is a reference, so the receiver must live in the caller's frame until this completes or
// is cancelled.
template <typename T>
asio::awaitable<std::optional<T>> deliver(std::shared_ptr<CommandQueue> queue, Command command,
                                          typename util::async::Oneshot<T>::Receiver& answer) {
  auto boxed = std::make_unique<Command>(std::move(command));
  // No structured bindings in coroutines: g++ 12 destroys their hidden object twice.
  const std::tuple<boost::system::error_code> sent = co_await queue->channel.async_send(
      boost::system::error_code{}, std::move(boxed), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return std::nullopt;
  co_return co_await answer.receive();
}

ExchangeSnapshot fresh_snapshot(ConnectionState connection) {
  ExchangeSnapshot snapshot;
  snapshot.connection = connection;
  snapshot.connection_healthy = false;
  return snapshot;
}

}  // namespace

struct Session {
  std::shared_ptr<CommandQueue> commands;
  util::async::Task task;
};

util::Status validate_url(std::string_view text, bool websocket) {
  auto url = util::url::Url::parse(text);
  if (!url) return util::fail("Invalid exchange URL");
  const std::string_view tls = websocket ? "wss" : "https";
  const std::string_view plain = websocket ? "ws" : "http";
  const auto& host = url->host();
  const bool loopback = host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
  const bool scheme_ok = url->scheme() == tls || (url->scheme() == plain && loopback);
  if (!scheme_ok || !url->username().empty() || !url->password().empty() || url->query() ||
      url->fragment()) {
    return util::fail(
        "Exchange URL must use TLS (or 127.0.0.1 in development), without credentials, query or "
        "fragment");
  }
  return {};
}

// Does not check the URLs, so objects are to be built through create(), which does. The policy
// sources and lifecycle slot start empty and can be filled before or after connect.
RealExchange::RealExchange(util::async::Runtime& runtime, std::string ws_url, std::string http_url,
                           Options options)
    : runtime_(runtime),
      ws_url_(std::move(ws_url)),
      http_url_(std::move(http_url)),
      options_(std::move(options)),
      publisher_(std::make_shared<Publisher>(fresh_snapshot(ConnectionState::stopped))),
      risk_policy_(std::make_shared<agent::workflow::PolicySource>()),
      sheet_policy_(std::make_shared<agent::workflow::PolicySource>()),
      maker_lifecycle_(std::make_shared<agent::MakerLifecycleSlot>()) {
  // The first snapshot leaves connectionHealthy out.
  publisher_->retire([](ExchangeSnapshot& s) { s.connection_healthy.reset(); });
}

util::Result<std::shared_ptr<RealExchange>> RealExchange::create(util::async::Runtime& runtime,
                                                                 std::string ws_url,
                                                                 std::string http_url,
                                                                 Options options) {
  if (auto valid = validate_url(ws_url, true); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_url(http_url, false); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Chosen once here and kept in the options, so successive sessions of the same object share one
  // store.
  if (!options.checkpoints) options.checkpoints = std::make_shared<protocol::replay::MemoryCheckpoints>();
  return std::make_shared<RealExchange>(runtime, std::move(ws_url), std::move(http_url),
                                        std::move(options));
}

util::Result<std::shared_ptr<RealExchange>> RealExchange::with_checkpoint_store(
    util::async::Runtime& runtime, std::string ws_url, std::string http_url,
    std::shared_ptr<protocol::replay::CheckpointStore> checkpoints, Options options) {
  // Replaces any store already in the options; a null pointer ends up with create's default.
  options.checkpoints = std::move(checkpoints);
  return create(runtime, std::move(ws_url), std::move(http_url), std::move(options));
}

// Only cancels the task and closes the queue. Unlike disconnect, it does not ask the task to
// finish and writes no reset to the snapshot.
RealExchange::~RealExchange() {
  if (session_) {
    session_->task.cancel();
    session_->commands->channel.close();
  }
}

// The build function receives the reply sender and returns the command. It is called once, and
// only after a session was found, so builders may move their captured arguments out.
template <typename Build>
asio::awaitable<util::Status> RealExchange::command(Build build) {
  std::shared_ptr<CommandQueue> queue;
  {
    // The lock ends with this block. Holding it during the wait would make disconnect and every
    // other command queue up behind one slow answer.
    auto guard = co_await session_mutex_.lock();
    if (!session_) co_return util::fail(std::string(kDisconnected));
    queue = session_->commands;
  }
  auto channel = util::async::Oneshot<util::Status>::channel();
  auto& answer = channel.second;
  Command command = build(std::move(channel.first));
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other; index 0 means the delivery won.
  auto outcome = co_await (deliver<util::Status>(std::move(queue), std::move(command), answer) ||
                           options_.clock->sleep_for(kCommandLimit));
  // A timeout says only that no answer came. A command already in the queue is not taken back and
  // may still be carried out.
  if (outcome.index() != 0) co_return util::fail(std::string(kTimedOut));
  auto& answered = std::get<0>(outcome);
  // Empty means that the queue was closed or the reply was dropped, as opposed to a failure status
  // sent by the task.
  if (!answered) co_return util::fail(std::string(kTaskStopped));
  co_return std::move(*answered);
}

asio::awaitable<util::Status> RealExchange::refresh_sheet_policy(bool disconnect_fallback) {
  return command([disconnect_fallback](Reply reply) {
    return Command(SheetPolicyCommand{disconnect_fallback, std::move(reply)});
  });
}

// The task shares this same PolicySource object, so a new binding here or in the risk setter
// reaches a running session without a command.
void RealExchange::set_sheet_policy_source(std::weak_ptr<agent::workflow::Guarded> workflow) {
  sheet_policy_->bind(std::move(workflow));
}

void RealExchange::set_risk_policy_source(std::weak_ptr<agent::workflow::Guarded> workflow) {
  risk_policy_->bind(std::move(workflow));
}

bool RealExchange::supports_maker_risk() const { return risk_policy_->bound(); }

void RealExchange::set_maker_lifecycle(std::weak_ptr<agent::MakerLifecycle> lifecycle) {
  maker_lifecycle_->set(std::move(lifecycle));
}

asio::awaitable<util::Status> RealExchange::resume_maker_risk() {
  return command([](Reply reply) { return Command(RiskResumeCommand{std::move(reply)}); });
}

asio::awaitable<util::Status> RealExchange::heartbeat() {
  return command([](Reply reply) { return Command(HeartbeatCommand{std::move(reply)}); });
}

asio::awaitable<util::Status> RealExchange::send_partial_sheet_update(PartialSheetUpdate update) {
  return command([update = std::move(update)](Reply reply) mutable {
    return Command(UpdateCommand{std::move(update), std::move(reply)});
  });
}

asio::awaitable<util::Status> RealExchange::set_quote_assets(std::vector<std::string> symbols) {
  return command([symbols = std::move(symbols)](Reply reply) mutable {
    return Command(QuoteAssetsCommand{std::move(symbols), std::move(reply)});
  });
}

asio::awaitable<util::Status> RealExchange::cancel_all_sheets() {
  return command([](Reply reply) { return Command(CancelCommand{std::move(reply)}); });
}

asio::awaitable<util::Status> RealExchange::resume() {
  return command([](Reply reply) { return Command(ResumeCommand{std::move(reply)}); });
}

asio::awaitable<util::Status> RealExchange::reconnect() {
  return command([](Reply reply) { return Command(ReconnectCommand{std::move(reply)}); });
}

// Never waits: a held mutex or a full queue gives the busy error at once. The receiver is dropped
// on return, so success means that the command was queued, not that the assets were applied.
util::Status RealExchange::try_set_quote_assets(std::vector<std::string> symbols) {
  auto guard = session_mutex_.try_lock();
  if (!guard) return util::fail(std::string(kBusy));
  if (!session_) return util::fail(std::string(kMakerSocket));
  auto channel = util::async::Oneshot<util::Status>::channel();
  auto reply = std::move(channel.first);
  const bool queued = session_->commands->channel.try_send(
      boost::system::error_code{},
      std::make_unique<Command>(QuoteAssetsCommand{std::move(symbols), std::move(reply)}));
  if (!queued) return util::fail(std::string(kBusy));
  return {};
}

// Follows the same steps as command(), but with its own answer type, a shorter limit and different
// error texts.
asio::awaitable<util::Result<custom::maker::WithdrawAllAck>> RealExchange::withdraw_custom_quotes(
    std::uint64_t update_id) {
  using Answer = util::Result<custom::maker::WithdrawAllAck>;
  std::shared_ptr<CommandQueue> queue;
  {
    auto guard = co_await session_mutex_.lock();
    if (!session_) co_return util::fail(std::string(kMakerSocket));
    queue = session_->commands;
  }
  auto channel = util::async::Oneshot<Answer>::channel();
  auto& answer = channel.second;
  Command command(WithdrawCustomCommand{update_id, std::move(channel.first)});
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (
      deliver<Answer>(std::move(queue), std::move(command), answer) ||
      options_.clock->sleep_for(kWithdrawLimit));
  if (outcome.index() != 0) co_return util::fail("Maker withdrawal acknowledgment unavailable");
  auto& answered = std::get<0>(outcome);
  if (!answered) co_return util::fail(std::string(kMakerSocket));
  co_return std::move(*answered);
}

asio::awaitable<util::Status> RealExchange::connect(const keychain::DeviceKey& key) {
  {
    const util::SecretBuffer header = keychain::bearer(key);
    for (const char c : header.view()) {
      const auto byte = static_cast<unsigned char>(c);
      // Control bytes cannot go into a header value: a line feed, 0x0A, is refused here, tab,
      // 0x09, is allowed, and bytes from 0x80 up pass. The check has its own block so the header
      // copy is gone before the wait for the mutex.
      if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) {
        co_return util::fail("Invalid device credential");
      }
    }
  }
  // Held to the end, so two simultaneous connects cannot both start a task. The second finds the
  // session and reports success, even if it brought a different key.
  auto guard = co_await session_mutex_.lock();
  if (session_) co_return util::Status{};
  auto queue = std::make_shared<CommandQueue>(runtime_.strand());
  const std::uint64_t token = publisher_->begin_session();
  // The token comes first because replace accepts only the current session; from that point writes
  // with an older token are refused.
  publisher_->replace(token, fresh_snapshot(ConnectionState::connecting));
  platform::http::ClientOptions http_options = options_.http;
  // Overrides whatever timeout the caller's options carried.
  http_options.timeout = kSessionRequestLimit;
  auto http = platform::http::Client::create(std::move(http_options));
  if (!http) {
    // A "connecting" that no task will ever change would last forever.
    publisher_->publish(token, [](ExchangeSnapshot& s) { s.connection = ConnectionState::stopped; });
    co_return util::fail("Could not create HTTP client");
  }
  // The values follow the field order of ActorSetup, so a reordering there must be repeated here.
  // The key is duplicated because the task outlives the caller's reference.
  ActorSetup setup{ws_url_, http_url_,    key.duplicate(), std::move(*http), publisher_,
                   token,   queue,        options_.clock,  risk_policy_,     maker_lifecycle_,
                   options_.checkpoints, sheet_policy_};
  auto task = runtime_.spawn(run_actor(std::move(setup)));
  session_ = std::make_unique<Session>(Session{std::move(queue), std::move(task)});
  co_return util::Status{};
}

asio::awaitable<void> RealExchange::disconnect() {
  std::unique_ptr<Session> taken;
  {
    auto guard = co_await session_mutex_.lock();
    // Once the session is moved out, new commands fail as disconnected and a second disconnect
    // returns at once.
    taken = std::move(session_);
  }
  if (!taken) co_return;
  {
    auto channel = util::async::Oneshot<util::Status>::channel();
    auto& answer = channel.second;
    Command command(DisconnectCommand{std::move(channel.first)});
    using namespace asio::experimental::awaitable_operators;
    // The grace is real time: a task that does not answer is aborted after it whatever clock
    // drives its timers.
    (void)co_await (
        deliver<util::Status>(taken->commands, std::move(command), answer) ||
        util::async::Clock::steady().sleep_for(kDisconnectGrace));
  }
  // Reached whether the task answered or the grace ran out. Closing the channel also releases
  // senders still waiting for room, whose callers then get the stopped error.
  taken->task.cancel();
  taken->commands->channel.close();
  // The session is retired before the reset is written: a late write of the aborted task (abort
  // is cooperative) is refused from now on.
  publisher_->retire([](ExchangeSnapshot& s) {
    // Only the fields named here are reset. Others, such as the catalog and the maker ledger, keep
    // their last values until the next connect publishes a fresh snapshot.
    s.connection = ConnectionState::stopped;
    s.connection_healthy = false;
    s.last_live_message.reset();
    s.key_confirmed = false;
    s.sheets.clear();
    s.fills.set({});
    s.positions.set({});
    s.history.set({});
    s.realized_vol.clear();
    s.ticker_references.clear();
    s.custom.set(custom::State{});
    s.account.reset();
    s.history_notice.reset();
    s.maker_terminal.clear();
    // The quote constraints are cleared here too once the snapshot holds them.
  });
}

// The publisher is created once per object, so a receiver taken before connect keeps working
// across sessions.
util::async::WatchReceiver<ExchangeSnapshot> RealExchange::subscribe() const {
  return publisher_->subscribe();
}

}  // namespace exchange::real
