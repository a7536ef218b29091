#include "exchange/real/actor.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

#include "agent/maker_lifecycle.hpp"
#include "agent/workflow/policy_source.hpp"
#include "charts/series.hpp"
#include "exchange/closes/realized_vol.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "exchange/protocol/client_protocol.hpp"
#include "exchange/protocol/credential_error.hpp"
#include "exchange/protocol/next_id.hpp"
#include "exchange/protocol/sheet_update.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "exchange/real/command_queue.hpp"
#include "exchange/real/fetch.hpp"
#include "exchange/real/publisher.hpp"
#include "exchange/real/sheet_lane.hpp"
#include "exchange/real/upgrade.hpp"
#include "exchange/risk/admission.hpp"
#include "exchange/risk/refresh.hpp"
#include "exchange/withdrawal/policy.hpp"
#include "keychain/bearer.hpp"
#include "platform/http/client.hpp"
#include "platform/ws/stream.hpp"
#include "profile/account_profile.hpp"
#include "util/async/interval.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace exchange::real {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = util::async::Clock;

constexpr auto kSilence = 35s;
constexpr auto kReadyLimit = 700ms;
constexpr auto kSendLimit = 700ms;
constexpr auto kStopAckLimit = 700ms;
constexpr auto kWithdrawAckLimit = 700ms;
constexpr auto kShortClosesDelay = 500ms;
constexpr auto kRiskReadsGap = 5s;
constexpr std::size_t kUnknownKinds = 64;

constexpr std::string_view kDropNotice =
    "WebSocket dropped: the exchange pulls its sheet immediately. Reconnecting.";
constexpr std::string_view kPolicyStopNotice =
    "Disconnected by the exchange. Reconnect manually; quoting remains stopped.";
constexpr std::string_view kStopNotice = "STOP active; confirming cancellation";
constexpr std::string_view kStopUnconfirmed =
    "STOP unconfirmed account-wide. This connection's sheet was removed: dropped WebSocket already "
    "pulls it (D50). Other connections' sheets may still be live. Retry STOP.";
constexpr std::string_view kStopRejectedNotice =
    "WS STOP rejected; this connection's sheet is removed. Trying account-wide HTTP cancellation.";
constexpr std::string_view kWithdrawAllNotice =
    "Withdraw all could not be acknowledged. Disconnected this app to pull its sheets; "
    "reconnecting with withdrawn assets excluded. Other device keys are unaffected.";

// ---- the events the loop waits for

enum class TickKind : std::size_t { housekeeping = 0, heartbeat = 1, minute = 2, window = 3 };

struct TickEvent {
  TickKind kind;
};
struct SocketEvent {
  std::uint64_t epoch = 0;
  std::expected<platform::ws::Event, platform::ws::ReadError> item;
};
struct UpgradeEvent {
  std::uint64_t serial = 0;
  UpgradeOutcome outcome;
};
struct CatalogEvent {
  std::uint64_t serial = 0;
  std::optional<protocol::wire::Decoded> catalog;
};
struct IdentityEvent {
  std::uint64_t serial = 0;
  std::optional<std::string> id;
};
struct ProfileEvent {
  std::uint64_t serial = 0;
  std::optional<profile::AccountProfile> profile;
};
struct FetchEvent {
  std::uint64_t serial = 0;
  FetchResult result;
};
struct CommandEvent {
  Command command;
};
struct CommandsClosed {};

using Event = std::variant<TickEvent, SocketEvent, UpgradeEvent, CatalogEvent, IdentityEvent,
                           ProfileEvent, FetchEvent, CommandEvent, CommandsClosed>;
using Mailbox = asio::experimental::channel<void(boost::system::error_code, Event)>;

// What the loop shares with the coroutines that feed it.
struct Feed {
  explicit Feed(asio::any_io_executor executor) : mailbox(std::move(executor), 256) {}
  Mailbox mailbox;
  std::array<bool, 4> tick_queued{};  // at most one tick of each kind waits
};

// One running operation owned by the loop; replacing or dropping it cancels it.
struct Slot {
  std::uint64_t serial = 0;
  bool busy = false;
  std::shared_ptr<asio::cancellation_signal> signal;

  void drop() {
    if (busy && signal) signal->emit(asio::cancellation_type::terminal);
    busy = false;
    signal.reset();
  }
  // The running operation's result arrived: true when it is the current one.
  bool finish(std::uint64_t result_serial) {
    if (!busy || result_serial != serial) return false;
    busy = false;
    signal.reset();
    return true;
  }
};

struct PendingStop {
  Clock::time_point deadline;
  std::uint64_t update_id = 0;
  Reply reply;
};

struct PendingWithdraw {
  Clock::time_point deadline;
  WithdrawReply reply;
};

// A kind shown in full only when it looks like a kind name.
bool plain_kind(std::string_view kind) {
  return !kind.empty() && kind.size() <= 64 &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

class Actor {
 public:
  explicit Actor(ActorSetup setup)
      : ws_url_(std::move(setup.ws_url)),
        http_url_(std::move(setup.http_url)),
        key_(std::move(setup.key)),
        http_(std::move(setup.http)),
        publisher_(std::move(setup.publisher)),
        session_(setup.session),
        commands_(std::move(setup.commands)),
        risk_policy_(std::move(setup.risk_policy)),
        sheet_policy_(std::move(setup.sheet_policy)),
        maker_lifecycle_(std::move(setup.maker_lifecycle)),
        clock_(*setup.clock),
        protocol_(*setup.clock),
        lane_(*setup.clock) {
    protocol_.custom_rfqs = true;
    if (setup.checkpoints) protocol_.checkpoints = std::move(setup.checkpoints);
    lane_.drop_sheet_reads = [this] {
      protocol_.abandon_sheet_reads();
      std::erase_if(request_queue_, [](const protocol::Request& r) {
        return std::holds_alternative<protocol::GetSheetRequest>(r);
      });
    };
    lane_.risk_admit = [this](const PartialSheetUpdate& update) { return risk_admit(update); };
    lane_.risk_quote_ok = [this](const AssetParams& params) { return risk_quote_ok(params); };
    lane_.risk_size = [this](const std::string& asset, std::uint64_t size) {
      return risk_size(asset, size);
    };
    lane_.queue_sheet_read_request = [this] {
      lane_.drop_sheet_reads();
      request_queue_.push_back(protocol::GetSheetRequest{});
    };
    const auto now = clock_.now();
    reconnect_at_ = now;
    risk_reads_at_ = now;
    catalog_due_ = now;
    catalog_sent_at_ = now;
    wall_clock_ = closes::WallReading::take(now);
  }

  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Runs on the task's strand; an abort destroys the frame here, which stops every operation.
  ~Actor() {
    for (Slot* slot : {&upgrade_, &catalog_, &identity_, &profile_, &fetch_}) slot->drop();
    for (auto& signal : helpers_) signal->emit(asio::cancellation_type::terminal);
    drop_socket();
    if (feed_) feed_->mailbox.close();
    // Commands sent from now on fail at once ("Exchange task stopped").
    commands_->channel.close();
  }

  asio::awaitable<void> run();

 private:
  // ---- plumbing
  template <typename T, typename Make>
  void start(Slot& slot, asio::awaitable<T> operation, Make make);
  void spawn_helper(asio::awaitable<void> body);
  asio::awaitable<void> tick_source(TickKind kind, Clock::duration period, bool first_at_once);
  asio::awaitable<void> command_source();
  asio::awaitable<void> socket_reader(std::shared_ptr<platform::ws::Stream> stream,
                                      std::uint64_t epoch);

  // ---- publication
  void refresh(ExchangeSnapshot& snapshot) const;
  ConnectionState waiting_state() const;
  void publish(const std::function<void(ExchangeSnapshot&)>& change);
  std::shared_ptr<const ExchangeSnapshot> current() const { return publisher_->current(); }

  // ---- the loop's handlers
  asio::awaitable<bool> handle(Event event);
  asio::awaitable<bool> handle_command(Command command);
  asio::awaitable<bool> handle_stop_mode_command(Command command);
  void start_upgrade();
  void upgraded(std::shared_ptr<platform::ws::Stream> stream);
  asio::awaitable<void> socket_item(SocketEvent event);
  void catalog_result(std::optional<protocol::wire::Decoded> catalog);
  asio::awaitable<void> housekeeping();
  asio::awaitable<void> heartbeat_tick();
  void minute_tick();
  void start_fetch(std::vector<std::string> paths);
  std::vector<std::string> closes_paths(std::string_view suffix) const;

  // ---- the WebSocket
  asio::awaitable<util::Status> write_frame(const std::string& text);
  asio::awaitable<util::Status> send(protocol::Request request);
  void receive(const std::string& text);
  void lost();
  void terminal(CredentialError kind);
  void policy_stop();
  void drop_socket();
  void latch_make_lane();

  // ---- STOP, withdraw-all
  asio::awaitable<void> stop(Reply reply);
  asio::awaitable<void> finish_cancel_fallback();
  asio::awaitable<util::Status> http_cancel(std::uint64_t update_id);
  void publish_cancel_result(const util::Status& outcome, bool over_http);
  asio::awaitable<void> withdraw_custom(WithdrawCustomCommand command);
  bool fallback_withdraw_all();

  // ---- messages and reads
  void apply_message(protocol::wire::Decoded message, bool live);
  void apply_fetch_result(FetchResult result);
  void select_assets_for_catalog(const ExchangeSnapshot& published);

  // ---- the user's withdrawals
  void sync_sheet_policy(bool pushed);
  void publish_sheet_withdrawals();

  // ---- recent closes
  void expire_closes();
  void invalidate_closes(const std::string& asset);

  // ---- maker risk
  risk::PolicyLookup risk_policy() const;
  util::Status risk_admit(const PartialSheetUpdate& update);
  bool risk_quote_ok(const AssetParams& params) const;
  std::uint64_t risk_size(const std::string& asset, std::uint64_t size) const;
  util::Status refresh_risk(bool recheck);
  void request_risk_reads();

  // ---- the sheet flush
  asio::awaitable<void> flush();

  std::string ws_url_;
  std::string http_url_;
  keychain::DeviceKey key_;
  std::shared_ptr<platform::http::Client> http_;
  std::shared_ptr<Publisher> publisher_;
  std::uint64_t session_;
  std::shared_ptr<CommandQueue> commands_;
  std::shared_ptr<agent::workflow::PolicySource> risk_policy_;
  std::shared_ptr<agent::workflow::PolicySource> sheet_policy_;
  std::shared_ptr<agent::MakerLifecycleSlot> maker_lifecycle_;
  Clock& clock_;

  asio::any_io_executor strand_;
  std::shared_ptr<Feed> feed_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> helpers_;

  protocol::ClientProtocol protocol_;
  SheetLane lane_;
  std::shared_ptr<platform::ws::Stream> socket_;
  std::uint64_t socket_epoch_ = 0;
  std::deque<protocol::Request> request_queue_;
  std::deque<std::string> read_queue_;
  closes::RecentCloses closes_;   // recent closes and when each realized vol was computed
  closes::WallReading wall_clock_;
  std::optional<PendingStop> pending_stop_;
  std::map<std::uint64_t, PendingWithdraw> pending_withdraw_all_;
  std::set<std::array<std::uint8_t, 32>> unknown_kinds_;
  Clock::time_point reconnect_at_;
  std::optional<Clock::time_point> socket_catalog_at_;
  std::optional<Clock::time_point> ready_deadline_;
  std::optional<Clock::time_point> socket_account_at_;
  std::int64_t socket_account_as_of_ = 0;
  std::uint64_t update_id_ = 0;
  std::uint32_t reconnects_ = 0;
  std::optional<std::uint64_t> risk_generation_;  // the connection generation last evaluated
  Clock::time_point persist_at_{};                // a failed checkpoint is not saved again before
  Clock::time_point risk_reads_at_{};             // a failed recheck asks for no reads before
  bool disconnect_fallback_ = false;
  bool closed_ = false;
  bool awaiting_reconnect_ = false;

  // The loop's own state.
  Slot upgrade_;
  Slot catalog_;
  Slot identity_;
  Slot profile_;
  Slot fetch_;
  Clock::time_point catalog_due_;
  Clock::time_point catalog_sent_at_;
  bool catalog_known_ = false;
  bool window_due_ = false;
  std::optional<Clock::time_point> short_closes_at_;
  std::array<bool, 4> deferred_ticks_{};  // minute and window ticks that came without a socket
};

// ---------------------------------------------------------------- plumbing

template <typename T, typename Make>
void Actor::start(Slot& slot, asio::awaitable<T> operation, Make make) {
  slot.drop();
  slot.busy = true;
  const std::uint64_t serial = ++slot.serial;
  auto signal = std::make_shared<asio::cancellation_signal>();
  slot.signal = signal;
  asio::co_spawn(
      strand_,
      [](asio::awaitable<T> operation, Make make, std::uint64_t serial,
         std::shared_ptr<Feed> feed) -> asio::awaitable<void> {
        T result = co_await std::move(operation);
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        Event event = make(serial, std::move(result));
        co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
      }(std::move(operation), std::move(make), serial, feed_),
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void Actor::spawn_helper(asio::awaitable<void> body) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  helpers_.push_back(signal);
  asio::co_spawn(strand_, std::move(body),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

asio::awaitable<void> Actor::tick_source(TickKind kind, Clock::duration period, bool first_at_once) {
  auto feed = feed_;
  util::async::Interval interval(period, util::async::MissedTicks::skip, clock_);
  if (!first_at_once) co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    bool& queued = feed->tick_queued[static_cast<std::size_t>(kind)];
    if (queued) continue;  // the previous tick of this kind still waits: this one is skipped
    queued = true;
    Event event = TickEvent{kind};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
  }
}

asio::awaitable<void> Actor::command_source() {
  auto feed = feed_;
  auto commands = commands_;
  for (;;) {
    auto received = co_await commands->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(received);
    auto& command = std::get<1>(received);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      Event closed = CommandsClosed{};
      co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(closed), asio::use_awaitable);
      co_return;
    }
    Event event = CommandEvent{std::move(*command)};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
  }
}

asio::awaitable<void> Actor::socket_reader(std::shared_ptr<platform::ws::Stream> stream,
                                           std::uint64_t epoch) {
  auto feed = feed_;
  for (;;) {
    auto item = co_await stream->next();
    const bool end = !item.has_value() || std::holds_alternative<platform::ws::Close>(*item);
    Event event = SocketEvent{epoch, std::move(item)};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
    if (end) co_return;
  }
}

// ---------------------------------------------------------------- publication

void Actor::refresh(ExchangeSnapshot& snapshot) const {
  const auto now = clock_.now();
  snapshot.connection_healthy = socket_ != nullptr && now - protocol_.last_message_at < kSilence;
  if (!socket_) {
    snapshot.last_live_message.reset();
    snapshot.key_confirmed = false;
  } else if (protocol_.last_live_message_at) {
    snapshot.last_live_message = LastLiveMessage{protocol_.generation, *protocol_.last_live_message_at};
  } else {
    snapshot.last_live_message.reset();
  }
}

// What the snapshot shows while no connection is ready: "reconnecting" once a connection was lost
// since the last ready one, else "connecting".
ConnectionState Actor::waiting_state() const {
  return reconnects_ > 0 ? ConnectionState::reconnecting : ConnectionState::connecting;
}

void Actor::publish(const std::function<void(ExchangeSnapshot&)>& change) {
  publisher_->publish(session_, [&](ExchangeSnapshot& snapshot) {
    change(snapshot);
    refresh(snapshot);
  });
}

// ---------------------------------------------------------------- the loop

asio::awaitable<void> Actor::run() {
  strand_ = co_await asio::this_coro::executor;
  feed_ = std::make_shared<Feed>(strand_);
  spawn_helper(tick_source(TickKind::housekeeping, 125ms, true));
  spawn_helper(tick_source(TickKind::heartbeat, 3s, true));
  spawn_helper(tick_source(TickKind::minute, 60s, false));
  spawn_helper(tick_source(TickKind::window, 300s, false));
  spawn_helper(command_source());

  for (;;) {
    if (closed_) {
      upgrade_.drop();
      fetch_.drop();
      catalog_.drop();
      identity_.drop();
      profile_.drop();
      if (!awaiting_reconnect_) co_return;
      co_await finish_cancel_fallback();
      if (!awaiting_reconnect_) co_return;
      // Commands only: everything else that arrives belongs to the connection that ended.
      Event event = co_await feed_->mailbox.async_receive(asio::use_awaitable);
      if (auto* tick = std::get_if<TickEvent>(&event)) {
        feed_->tick_queued[static_cast<std::size_t>(tick->kind)] = false;
        continue;
      }
      if (std::holds_alternative<CommandsClosed>(event)) co_return;
      if (auto* command = std::get_if<CommandEvent>(&event)) {
        const bool end = co_await handle_stop_mode_command(std::move(command->command));
        if (end) co_return;
      }
      continue;
    }
    if (!socket_) {
      fetch_.drop();
      identity_.drop();
      profile_.drop();
      short_closes_at_.reset();
      if (!upgrade_.busy && clock_.now() >= reconnect_at_) start_upgrade();
    }
    Event event = co_await feed_->mailbox.async_receive(asio::use_awaitable);
    const bool end = co_await handle(std::move(event));
    if (end) co_return;
  }
}

asio::awaitable<bool> Actor::handle(Event event) {
  if (auto* tick = std::get_if<TickEvent>(&event)) {
    const auto index = static_cast<std::size_t>(tick->kind);
    feed_->tick_queued[index] = false;
    switch (tick->kind) {
      case TickKind::housekeeping:
        co_await housekeeping();
        break;
      case TickKind::heartbeat:
        co_await heartbeat_tick();
        break;
      case TickKind::minute:
        if (!socket_) {
          deferred_ticks_[index] = true;
        } else {
          minute_tick();
        }
        break;
      case TickKind::window:
        if (!socket_) {
          deferred_ticks_[index] = true;
        } else {
          window_due_ = true;
        }
        break;
    }
    co_return false;
  }
  if (auto* item = std::get_if<SocketEvent>(&event)) {
    if (socket_ && item->epoch == socket_epoch_) co_await socket_item(std::move(*item));
    co_return false;
  }
  if (auto* upgrade = std::get_if<UpgradeEvent>(&event)) {
    if (!upgrade_.finish(upgrade->serial)) co_return false;
    if (auto* stream = std::get_if<std::shared_ptr<platform::ws::Stream>>(&upgrade->outcome)) {
      upgraded(std::move(*stream));
    } else if (auto* refused = std::get_if<CredentialError>(&upgrade->outcome)) {
      terminal(*refused);
    } else {
      lost();
    }
    co_return false;
  }
  if (auto* catalog = std::get_if<CatalogEvent>(&event)) {
    if (catalog_.finish(catalog->serial)) catalog_result(std::move(catalog->catalog));
    co_return false;
  }
  if (auto* identity = std::get_if<IdentityEvent>(&event)) {
    if (!identity_.finish(identity->serial)) co_return false;
    // A failed read leaves the id the snapshot had, but no longer vouches for it.
    publish([&](ExchangeSnapshot& s) {
      s.key_confirmed = identity->id.has_value();
      if (identity->id) s.device_key_id = identity->id;
    });
    co_return false;
  }
  if (auto* read = std::get_if<ProfileEvent>(&event)) {
    if (profile_.finish(read->serial)) {
      publish([&](ExchangeSnapshot& s) { s.account_profile = std::move(read->profile); });
    }
    co_return false;
  }
  if (auto* fetched = std::get_if<FetchEvent>(&event)) {
    if (fetch_.finish(fetched->serial)) apply_fetch_result(std::move(fetched->result));
    co_return false;
  }
  if (auto* command = std::get_if<CommandEvent>(&event)) {
    co_return co_await handle_command(std::move(command->command));
  }
  co_return true;  // CommandsClosed: no sender is left
}

void Actor::start_upgrade() {
  const std::string url = protocol_.websocket_url(ws_url_);
  start(upgrade_,
        [](std::shared_ptr<platform::http::Client> http, std::string url,
           util::SecretBuffer authorization) -> asio::awaitable<UpgradeOutcome> {
          co_return co_await upgrade_socket(std::move(http), std::move(url), authorization);
        }(http_, url, keychain::bearer(key_)),
        [](std::uint64_t serial, UpgradeOutcome outcome) {
          return Event(UpgradeEvent{serial, std::move(outcome)});
        });
}

void Actor::upgraded(std::shared_ptr<platform::ws::Stream> stream) {
  const auto now = clock_.now();
  catalog_sent_at_ = now;
  catalog_known_ = false;
  start(catalog_, fetch_catalog(http_, http_url_), [](std::uint64_t serial, auto catalog) {
    return Event(CatalogEvent{serial, std::move(catalog)});
  });
  catalog_due_ = now + catalog_refresh_delay();
  start(identity_, key_identity::fetch(http_, http_url_, key_.duplicate()),
        [](std::uint64_t serial, std::optional<std::string> id) {
          return Event(IdentityEvent{serial, std::move(id)});
        });
  start(profile_, profile::fetch(http_, http_url_, key_, clock_),
        [](std::uint64_t serial, std::optional<profile::AccountProfile> profile) {
          return Event(ProfileEvent{serial, std::move(profile)});
        });
  publish([](ExchangeSnapshot& s) { s.account_profile.reset(); });
  drop_socket();
  socket_ = std::move(stream);
  ++socket_epoch_;
  spawn_helper(socket_reader(socket_, socket_epoch_));
  lane_.connection_opened();
  // The back-off is reset, and "connected" shown, only once the new connection is ready for the
  // sheet lane: a server that upgrades and then fails is still being connected to.
  publish([&](ExchangeSnapshot& s) {
    if (lane_.stopped) {
      s.connection = ConnectionState::stopped;
    } else {
      s.connection = waiting_state();
      s.notice.reset();
    }
  });
  lane_.sheet_lane_ready = false;
  ready_deadline_ = now + kReadyLimit;
  protocol_.connected();
  request_queue_.clear();
  read_queue_.clear();
  start_fetch({"/account"});
  short_closes_at_ = now + kShortClosesDelay;
  window_due_ = true;
  if (std::exchange(deferred_ticks_[static_cast<std::size_t>(TickKind::minute)], false)) {
    minute_tick();
  }
  deferred_ticks_[static_cast<std::size_t>(TickKind::window)] = false;
}

void Actor::start_fetch(std::vector<std::string> paths) {
  start(fetch_, fetch_messages(http_, http_url_, key_.duplicate(), std::move(paths), clock_),
        [](std::uint64_t serial, FetchResult result) {
          return Event(FetchEvent{serial, std::move(result)});
        });
}

std::vector<std::string> Actor::closes_paths(std::string_view suffix) const {
  std::vector<std::string> paths;
  for (const std::string& symbol : current()->symbols()) {
    paths.push_back("/market/" + symbol + std::string(suffix));
  }
  return paths;
}

asio::awaitable<void> Actor::socket_item(SocketEvent event) {
  if (!event.item) {
    lost();
    co_return;
  }
  auto& item = *event.item;
  if (auto* text = std::get_if<platform::ws::Text>(&item)) {
    receive(text->data);
  } else if (std::holds_alternative<platform::ws::Ping>(item) ||
             std::holds_alternative<platform::ws::Pong>(item)) {
    const auto now = clock_.now();
    protocol_.last_message_at = now;
    protocol_.last_live_message_at = now;
    publish([](ExchangeSnapshot&) {});
    if (std::holds_alternative<platform::ws::Ping>(item)) {
      using namespace asio::experimental::awaitable_operators;
      auto stream = socket_;
      auto flushed = co_await (stream->flush() || clock_.sleep_for(kSendLimit));
      if (flushed.index() != 0 || !std::get<0>(flushed)) {
        if (socket_ == stream) lost();
      }
    }
  } else if (auto* close = std::get_if<platform::ws::Close>(&item)) {
    if (close->code == platform::ws::kClosePolicyViolation) {
      if (close->reason == "key_revoked") {
        terminal(CredentialError::key_revoked);
      } else {
        policy_stop();
      }
    } else {
      lost();
    }
  }
  // Binary frames are ignored.
}

void Actor::catalog_result(std::optional<protocol::wire::Decoded> catalog) {
  const auto now = clock_.now();
  if (socket_ && catalog) {
    const bool newer_over_socket =
        catalog_known_ && socket_catalog_at_ && *socket_catalog_at_ >= catalog_sent_at_;
    if (!newer_over_socket) apply_message(std::move(*catalog), false);
  }
  catalog_due_ = now + catalog_refresh_delay();
}

void Actor::minute_tick() {
  if (fetch_.busy) return;
  start_fetch(closes_paths("/closes?limit=60"));
}

asio::awaitable<void> Actor::heartbeat_tick() {
  if (lane_.stopped || !lane_.sheet_lane_ready || lane_.desired_params.empty() || !socket_) co_return;
  (void)co_await send(protocol::HeartbeatRequest{});
}

asio::awaitable<void> Actor::housekeeping() {
  auto now = clock_.now();
  // 1. catalog
  if (!socket_) {
    catalog_.drop();
  } else if (!catalog_.busy && now >= catalog_due_) {
    catalog_sent_at_ = now;
    catalog_known_ = protocol_.listed_assets.has_value();
    start(catalog_, fetch_catalog(http_, http_url_), [](std::uint64_t serial, auto catalog) {
      return Event(CatalogEvent{serial, std::move(catalog)});
    });
  }
  // 2. closes that aged out
  expire_closes();
  // 3. withdraw-all waiters
  for (auto it = pending_withdraw_all_.begin(); it != pending_withdraw_all_.end();) {
    if (it->second.deadline <= now || it->second.reply.is_closed()) {
      it->second.reply.send(util::fail("Maker acknowledgment unavailable"));
      it = pending_withdraw_all_.erase(it);
    } else {
      ++it;
    }
  }
  // 4. silence
  if (socket_ && now - protocol_.last_message_at >= kSilence) lost();
  // 5. queued requests, then due positions reads
  while (socket_ && !request_queue_.empty()) {
    protocol::Request next = std::move(request_queue_.front());
    request_queue_.pop_front();
    auto sent = co_await send(std::move(next));
    if (!sent) break;
  }
  if (socket_) {
    for (std::string& path : protocol_.poll_positions()) read_queue_.push_back(std::move(path));
  }
  now = clock_.now();
  // 6. read batch
  if (!fetch_.busy && socket_ && !read_queue_.empty()) {
    std::vector<std::string> paths(std::make_move_iterator(read_queue_.begin()),
                                   std::make_move_iterator(read_queue_.end()));
    read_queue_.clear();
    start_fetch(std::move(paths));
  }
  // 7. full-day closes
  if (window_due_ && socket_ && !fetch_.busy) {
    window_due_ = false;
    start_fetch(closes_paths("/closes?limit=1440"));
  }
  // 8. readiness
  if (ready_deadline_ && now >= *ready_deadline_) lost();
  // 9. assets short of an hour of closes
  if (short_closes_at_ && now >= *short_closes_at_ && !fetch_.busy) {
    short_closes_at_.reset();
    std::vector<std::string> paths;
    for (const std::string& symbol : current()->symbols()) {
      const auto kept = closes_.series.find(symbol);
      if (kept == closes_.series.end() || kept->second.size() < closes::kWindow) {
        paths.push_back("/market/" + symbol + "/closes?limit=60");
      }
    }
    if (!paths.empty()) start_fetch(std::move(paths));
  }
  // 10. old attempts
  lane_.forget_old_attempts(now);
  // 11. the connection state while no connection is ready
  if ((!socket_ || !lane_.sheet_lane_ready) && !lane_.stopped) {
    publish([&](ExchangeSnapshot& s) { s.connection = waiting_state(); });
  }
  // 12. a STOP whose socket is gone or whose acknowledgment is late
  if (pending_stop_ && (!socket_ || now >= pending_stop_->deadline)) co_await finish_cancel_fallback();
  // 13. the sheet flush
  co_await flush();
}

// ---------------------------------------------------------------- commands

asio::awaitable<bool> Actor::handle_command(Command command) {
  if (auto* c = std::get_if<SheetPolicyCommand>(&command)) {
    disconnect_fallback_ = c->disconnect_fallback;
    sync_sheet_policy(true);
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<WithdrawCustomCommand>(&command)) {
    co_await withdraw_custom(std::move(*c));
  } else if (auto* c = std::get_if<UpdateCommand>(&command)) {
    if (!c->reply.is_closed()) {
      sync_sheet_policy(false);
      auto answer = lane_.update(std::move(c->update), *current());
      c->reply.send(std::move(answer));
    }
  } else if (auto* c = std::get_if<QuoteAssetsCommand>(&command)) {
    c->reply.send(lane_.select_assets(std::move(c->symbols), *current()));
  } else if (auto* c = std::get_if<HeartbeatCommand>(&command)) {
    if (lane_.stopped || lane_.desired_params.empty()) {
      c->reply.send(util::Status{});
    } else {
      c->reply.send(co_await send(protocol::HeartbeatRequest{}));
    }
  } else if (auto* c = std::get_if<CancelCommand>(&command)) {
    co_await stop(std::move(c->reply));
  } else if (auto* c = std::get_if<ResumeCommand>(&command)) {
    lane_.resume();
    publish([&](ExchangeSnapshot& s) {
      s.connection = socket_ && lane_.sheet_lane_ready ? ConnectionState::connected : waiting_state();
      s.notice.reset();
      s.stop_retryable = false;
    });
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<RiskResumeCommand>(&command)) {
    util::Status rechecked = refresh_risk(true);
    if (!rechecked) request_risk_reads();
    c->reply.send(std::move(rechecked));
  } else if (auto* c = std::get_if<ReconnectCommand>(&command)) {
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<DisconnectCommand>(&command)) {
    drop_socket();
    publish([](ExchangeSnapshot& s) {
      s.connection = ConnectionState::stopped;
      s.sheets.clear();
    });
    c->reply.send(util::Status{});
    co_return true;
  }
  co_return false;
}

asio::awaitable<bool> Actor::handle_stop_mode_command(Command command) {
  constexpr std::string_view kManual = "Disconnected by the exchange. Reconnect manually.";
  if (auto* c = std::get_if<SheetPolicyCommand>(&command)) {
    disconnect_fallback_ = c->disconnect_fallback;
    sync_sheet_policy(true);
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<WithdrawCustomCommand>(&command)) {
    c->reply.send(util::fail("Maker socket unavailable"));
  } else if (auto* c = std::get_if<UpdateCommand>(&command)) {
    c->reply.send(util::fail(std::string(kManual)));
  } else if (auto* c = std::get_if<QuoteAssetsCommand>(&command)) {
    c->reply.send(lane_.select_assets(std::move(c->symbols), *current()));
  } else if (auto* c = std::get_if<HeartbeatCommand>(&command)) {
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<CancelCommand>(&command)) {
    update_id_ = protocol::take_id();
    if (pending_stop_) pending_stop_->reply.send(util::fail("Cancellation superseded"));
    pending_stop_ = PendingStop{clock_.now(), update_id_, std::move(c->reply)};
    co_await finish_cancel_fallback();
  } else if (auto* c = std::get_if<ResumeCommand>(&command)) {
    c->reply.send(util::fail(std::string(kManual)));
  } else if (auto* c = std::get_if<RiskResumeCommand>(&command)) {
    c->reply.send(util::fail("Reconnect before rechecking risk pauses"));
  } else if (auto* c = std::get_if<ReconnectCommand>(&command)) {
    closed_ = false;
    awaiting_reconnect_ = false;
    reconnects_ = 0;
    reconnect_at_ = clock_.now();
    publish([](ExchangeSnapshot& s) {
      s.manual_reconnect = false;
      s.connection = ConnectionState::connecting;
      s.notice = "Reconnecting; quoting remains stopped until Resume";
    });
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<DisconnectCommand>(&command)) {
    c->reply.send(util::Status{});
    co_return true;
  }
  co_return false;
}

// ---------------------------------------------------------------- the WebSocket

asio::awaitable<util::Status> Actor::write_frame(const std::string& text) {
  auto stream = socket_;
  if (auto queued = stream->queue_text(text); !queued) co_return queued;
  using namespace asio::experimental::awaitable_operators;
  auto flushed = co_await (stream->flush() || clock_.sleep_for(kSendLimit));
  if (flushed.index() != 0) co_return util::fail("The WebSocket write timed out");
  co_return std::get<0>(std::move(flushed));
}

asio::awaitable<util::Status> Actor::send(protocol::Request request) {
  bool removals_only = false;
  if (const auto* sheet = std::get_if<protocol::SheetRequest>(&request)) {
    removals_only = !sheet->assets.empty() &&
                    std::all_of(sheet->assets.begin(), sheet->assets.end(),
                                [](const protocol::Asset& a) { return a.withdraw; });
  }
  auto text = protocol_.encode_sheet_mode(request, removals_only);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!socket_) co_return util::fail("WebSocket is down");
  auto stream = socket_;
  auto written = co_await write_frame(*text);
  if (!written) {
    if (socket_ == stream) lost();
    co_return util::fail("WebSocket send failed; dropped connection pulls the sheet");
  }
  co_return util::Status{};
}

void Actor::receive(const std::string& text) {
  auto decoded = protocol::wire::decode_ws(text);
  if (!decoded) {
    lost();  // a malformed frame ends the connection
    return;
  }
  if (const auto* unknown = std::get_if<protocol::wire::Unknown>(&decoded->payload)) {
    const auto now = clock_.now();
    protocol_.last_message_at = now;
    protocol_.last_live_message_at = now;
    if (unknown_kinds_.size() < kUnknownKinds) {
      const auto digest = util::sha256::digest(unknown->kind);
      if (unknown_kinds_.insert(digest).second) {
        // The one diagnostic record of this kind, at debug level; no log output is configured,
        // so it is shown nowhere. A kind that does not look like a kind name is not repeated.
        [[maybe_unused]] const std::string record =
            "Ignoring unknown server message kind: " +
            (plain_kind(unknown->kind) ? unknown->kind : std::string("[redacted kind]"));
      }
    }
    publish([](ExchangeSnapshot&) {});
    return;
  }
  apply_message(std::move(*decoded), true);
}

void Actor::drop_socket() {
  if (socket_) socket_->close();
  socket_.reset();
  ++socket_epoch_;
}

void Actor::latch_make_lane() {
  if (maker_lifecycle_) maker_lifecycle_->latch();
}

void Actor::lost() {
  lane_.connection_lost();
  closes_.clear();
  risk_generation_.reset();
  disconnect_fallback_ = false;
  latch_make_lane();
  for (auto& [id, waiter] : pending_withdraw_all_) {
    waiter.reply.send(util::fail("Maker socket disconnected"));
  }
  pending_withdraw_all_.clear();
  drop_socket();
  ready_deadline_.reset();
  socket_account_at_.reset();
  reconnect_at_ = clock_.now() + reconnect_delay(reconnects_);
  if (reconnects_ < std::numeric_limits<std::uint32_t>::max()) ++reconnects_;
  publish([&](ExchangeSnapshot& s) {
    s.connection = lane_.stopped ? ConnectionState::stopped : ConnectionState::reconnecting;
    s.catalog_assets.reset();
    s.take_assets.set({});
    s.catalog_symbols.clear();
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    if (!lane_.stopped) s.notice = std::string(kDropNotice);
  });
}

void Actor::terminal(CredentialError kind) {
  latch_make_lane();
  const std::string sentence(user_text(kind));
  if (pending_stop_) {
    auto stop = std::move(*pending_stop_);
    pending_stop_.reset();
    stop.reply.send(util::fail(sentence));
  }
  closed_ = true;
  lane_.stopped = true;
  awaiting_reconnect_ = false;
  drop_socket();
  publish([&](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.credential_error = kind;
    s.manual_reconnect = false;
    s.stop_retryable = false;
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    s.notice = sentence;
  });
}

void Actor::policy_stop() {
  closed_ = true;
  awaiting_reconnect_ = true;
  lane_.stopped = true;
  drop_socket();
  publish([](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.manual_reconnect = true;
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    s.notice = std::string(kPolicyStopNotice);
  });
}

// ---------------------------------------------------------------- STOP and withdraw-all

asio::awaitable<void> Actor::stop(Reply reply) {
  lane_.stop();
  publish([](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.sheets.clear();
    s.stop_retryable = false;
    s.notice = std::string(kStopNotice);
  });
  update_id_ = protocol::take_id();
  bool sent = false;
  if (socket_) {
    auto result = co_await send(protocol::CancelAllRequest{update_id_});
    sent = result.has_value();
  }
  // A STOP that a newer one replaces is answered, never left to the closed-reply error.
  if (pending_stop_) pending_stop_->reply.send(util::fail("Cancellation superseded"));
  if (sent) {
    pending_stop_ = PendingStop{clock_.now() + kStopAckLimit, update_id_, std::move(reply)};
    co_return;
  }
  pending_stop_ = PendingStop{clock_.now(), update_id_, std::move(reply)};
  co_await finish_cancel_fallback();
}

asio::awaitable<void> Actor::finish_cancel_fallback() {
  if (!pending_stop_) co_return;
  PendingStop stop = std::move(*pending_stop_);
  pending_stop_.reset();
  if (socket_) lost();
  util::Status outcome = co_await http_cancel(stop.update_id);
  publish_cancel_result(outcome, true);
  stop.reply.send(std::move(outcome));
}

asio::awaitable<util::Status> Actor::http_cancel(std::uint64_t update_id) {
  constexpr std::string_view kFailed =
      "STOP HTTP fallback failed; dropped WebSocket already pulls its sheet";
  platform::http::Request request(platform::http::Method::post,
                                  join_url(http_url_, "/sheets/cancel-all"));
  request.add_sensitive_header("Authorization", keychain::bearer(key_));
  request.set_body(protocol::http_cancel_body(update_id).dump(), "application/json");
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return util::fail(std::string(kFailed));
  auto read = co_await response->read_body(kErrorBodyCap);
  if (!read) co_return util::fail("Invalid STOP HTTP response");
  const std::string& body = *read;
  const unsigned status = response->status();
  if (auto refused = protocol::credential_error::classify(static_cast<int>(status), body)) {
    terminal(*refused);
    co_return util::fail(std::string(user_text(*refused)));
  }
  if (status < 200 || status > 299) {
    co_return util::fail("STOP HTTP fallback rejected; dropped WebSocket already pulls its sheet");
  }
  auto ack = util::json::decode_text<protocol::wire::CancelAck>(body);
  constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;
  if (!ack || ack->cancelled_count > kLargestExact || ack->update_id != update_id) {
    co_return util::fail(
        "STOP HTTP fallback did not acknowledge cancellation; dropped WebSocket already pulls its "
        "sheet");
  }
  co_return util::Status{};
}

void Actor::publish_cancel_result(const util::Status& outcome, bool over_http) {
  if (current()->credential_error) return;  // the credential sentence stays the notice
  publish([&](ExchangeSnapshot& s) {
    s.stop_retryable = !outcome.has_value();
    if (!outcome) {
      s.notice = std::string(kStopUnconfirmed);
    } else if (over_http) {
      s.notice = "STOP confirmed over HTTP; all sheets on the account cancelled.";
    } else {
      s.notice = "STOP confirmed; all sheets on the account cancelled.";
    }
  });
}

asio::awaitable<void> Actor::withdraw_custom(WithdrawCustomCommand command) {
  if (command.reply.is_closed()) co_return;
  const custom::gateway::Command withdraw{custom::maker::WithdrawAll{command.update_id}};
  auto frame = withdraw.ws(protocol_.custom_rfqs);
  if (!frame || !socket_) {
    command.reply.send(util::fail("Maker socket unavailable"));
    co_return;
  }
  auto written = co_await write_frame(*frame);
  if (!written) {
    command.reply.send(util::fail("Maker socket unavailable"));
    co_return;
  }
  const auto found = pending_withdraw_all_.find(command.update_id);
  if (found != pending_withdraw_all_.end()) {
    found->second.reply.send(util::fail("Maker retry superseded"));
    pending_withdraw_all_.erase(found);
  }
  pending_withdraw_all_.emplace(
      command.update_id, PendingWithdraw{clock_.now() + kWithdrawAckLimit, std::move(command.reply)});
}

bool Actor::fallback_withdraw_all() {
  if (!lane_.everything_withdrawn(*current())) return false;
  if (!lane_.withdrawal_exhausted()) return false;
  if (!disconnect_fallback_ || !socket_) return false;
  lost();
  publish([](ExchangeSnapshot& s) { s.notice = std::string(kWithdrawAllNotice); });
  return true;
}

// ---------------------------------------------------------------- messages

void Actor::apply_message(protocol::wire::Decoded message, bool live) {
  const auto now = clock_.now();
  const bool is_catalog = std::holds_alternative<protocol::wire::Catalog>(message.payload);
  if (live && is_catalog) socket_catalog_at_ = now;
  auto chart = protocol::chart_series(message);
  const std::string path = message.path.value_or("");
  if (const auto* account = std::get_if<protocol::wire::Account>(&message.payload); live && account) {
    socket_account_at_ = now;
    socket_account_as_of_ = account->as_of;
  }
  const auto before = current();
  ExchangeSnapshot copy = *before;
  auto outcome = protocol_.apply(std::move(message), copy);
  if (!outcome) {
    lost();
    return;
  }
  if (chart) {
    std::vector<charts::Close> series;
    series.reserve(chart->second.size());
    for (auto& [close, time] : chart->second) series.push_back(charts::Close{time, std::move(close)});
    charts::record(copy, chart->first, series);
  }
  if (lane_.stopped) {
    copy.notice = before->notice;
    copy.sheets.clear();
  }
  const bool catalog_changed = copy.catalog_assets != before->catalog_assets;
  if (catalog_changed) {
    auto& series = copy.closes.edit();
    std::erase_if(series, [&](const auto& entry) { return !copy.is_listed(entry.first); });
  }
  const bool ready = protocol_.listed_assets.has_value() && protocol_.sheet_known;
  if (ready && !lane_.sheet_lane_ready && !lane_.stopped) copy.connection = ConnectionState::connected;
  refresh(copy);
  if (!publisher_->replace(session_, copy)) return;
  if (catalog_changed) lane_.reselect(copy);
  if (outcome->sheet_loaded) {
    lane_.sheet_loaded(copy);
  }
  if (ready && !lane_.sheet_lane_ready) reconnects_ = 0;  // the connection proved itself
  lane_.sheet_lane_ready = ready;
  if (ready) ready_deadline_.reset();
  sync_sheet_policy(false);
  publish_sheet_withdrawals();
  if (outcome->withdraw_all_ack) {
    const auto found = pending_withdraw_all_.find(outcome->withdraw_all_ack->update_id);
    if (found != pending_withdraw_all_.end()) {
      found->second.reply.send(*outcome->withdraw_all_ack);
      pending_withdraw_all_.erase(found);
    }
  }
  for (auto& request : outcome->requests) request_queue_.push_back(std::move(request));
  for (auto& read : outcome->reads) read_queue_.push_back(std::move(read));

  if (const auto* accepted = std::get_if<protocol::SheetAcceptedEffect>(&outcome->effect)) {
    lane_.accepted(accepted->update_id, *current());
    publish_sheet_withdrawals();
    if (pending_stop_ && pending_stop_->update_id == accepted->update_id) {
      PendingStop stop = std::move(*pending_stop_);
      pending_stop_.reset();
      publish_cancel_result(util::Status{}, false);
      stop.reply.send(util::Status{});
    }
  } else if (const auto* refused = std::get_if<protocol::SheetRefusedEffect>(&outcome->effect)) {
    lane_.rejected(refused->update_id, refused->asset, refused->kind, *current());
    if (pending_stop_ && pending_stop_->update_id == refused->update_id) {
      lost();
      publish([](ExchangeSnapshot& s) { s.notice = std::string(kStopRejectedNotice); });
    }
  } else if (const auto* closes = std::get_if<protocol::ClosesEffect>(&outcome->effect)) {
    // A full-day read gives the ticker reference; any other closes give the realized vol.
    publish([&](ExchangeSnapshot& s) {
      closes_.handle(s, closes->asset, closes->closes, path, wall_clock_, now);
    });
  }
}

void Actor::apply_fetch_result(FetchResult result) {
  if (result.credential) {
    terminal(*result.credential);
    return;
  }
  for (const std::string& path : result.failed_paths) {
    if (path.ends_with("?limit=1440")) {
      if (const auto asset = protocol::closes_asset(path)) {
        publish([&](ExchangeSnapshot& s) { s.ticker_references.erase(*asset); });
      }
    }
    if (protocol_.positions_batch && protocol_.positions_batch->path == path) {
      protocol_.positions_failed();
    }
  }
  // A failed hour of closes forgets the asset's realized vol unless one was computed since.
  for (const auto& [asset, started] : result.closes_failures) {
    const auto computed = closes_.computed_at.find(asset);
    if (computed == closes_.computed_at.end() || computed->second <= started) {
      invalidate_closes(asset);
    }
  }
  for (auto& [message, started] : result.messages) {
    if (const auto* account = std::get_if<protocol::wire::Account>(&message.payload)) {
      if (socket_account_at_ && *socket_account_at_ >= started &&
          account->as_of <= socket_account_as_of_) {
        continue;
      }
    }
    apply_message(std::move(message), false);
  }
}

// ---------------------------------------------------------------- the user's withdrawals

void Actor::sync_sheet_policy(bool pushed) {
  if (!sheet_policy_) return;
  const auto read = withdrawal::read(*sheet_policy_, key_.account_id, protocol_.account_id);
  if (lane_.apply_withdrawals(read, pushed)) publish_sheet_withdrawals();
}

void Actor::publish_sheet_withdrawals() {
  const auto published = current();
  auto statuses = lane_.withdrawal_statuses(*published);
  if (statuses == published->sheet_withdrawals) return;
  publish([&](ExchangeSnapshot& s) { s.sheet_withdrawals = std::move(statuses); });
}

// ---------------------------------------------------------------- recent closes

void Actor::expire_closes() {
  const auto now = clock_.now();
  for (const std::string& asset : closes_.stale(wall_clock_, closes::system_seconds(), now)) {
    invalidate_closes(asset);
  }
}

void Actor::invalidate_closes(const std::string& asset) {
  publish([&](ExchangeSnapshot& s) { closes_.invalidate(s, asset); });
}

// ---------------------------------------------------------------- maker risk

risk::PolicyLookup Actor::risk_policy() const {
  if (!risk_policy_) return risk::PolicyLookup::none();
  return risk::lookup(*risk_policy_, key_.account_id, protocol_.account_id);
}

util::Status Actor::risk_admit(const PartialSheetUpdate& update) {
  auto refreshed = refresh_risk(false);
  if (!refreshed) return refreshed;
  const auto published = current();
  return risk::admit(risk_policy(), update, lane_.desired_params, published->maker_ledger->paused);
}

bool Actor::risk_quote_ok(const AssetParams& params) const {
  return risk::quote_ok(risk_policy(), params);
}

std::uint64_t Actor::risk_size(const std::string& asset, std::uint64_t size) const {
  const auto published = current();
  return risk::size(published->maker_ledger->paused, published->maker_risk, asset, size);
}

util::Status Actor::refresh_risk(bool recheck) {
  const risk::PolicyLookup policy = risk_policy();
  if (policy.kind == risk::PolicyLookup::Kind::no_source) return {};
  const auto published = current();
  const std::set<std::string> in_flight = lane_.in_flight_assets();
  const auto now = clock_.now();
  risk::Refresh out = risk::refresh(risk::RefreshInput{
      policy, recheck, *published, *published->maker_ledger, published->maker_risk,
      lane_.desired_params, lane_.acknowledged_params, lane_.in_flight_sheet ? &in_flight : nullptr,
      risk_generation_, now});
  if (out.quiet) return {};
  risk_generation_ = out.risk_generation;
  if (out.error) return util::fail(*out.error);
  for (const std::string& asset : out.toggled) {
    std::uint64_t& generation = lane_.asset_generations[asset];
    if (generation < std::numeric_limits<std::uint64_t>::max()) ++generation;
    lane_.sheet_retries.erase(asset);
    lane_.confirmed_removals.erase(asset);
  }
  const bool failed_before = published->maker_ledger->checkpoint_failed;
  publish([&](ExchangeSnapshot& s) {
    const bool keep_failed = s.maker_ledger->checkpoint_failed;
    s.maker_ledger.edit() = out.ledger;
    s.maker_ledger.edit().checkpoint_failed = keep_failed;
    s.maker_risk = out.view;
    if (risk::persist_due(out, failed_before, now, persist_at_)) {
      persist_at_ = now + risk::kPersistRetry;
      protocol_.persist(s);
    }
    const bool failed = s.maker_ledger->checkpoint_failed;
    if (failed) {
      risk::hold_after_checkpoint(out, failed);
      s.maker_ledger.edit().paused = out.ledger.paused;
      s.maker_risk = out.view;
    }
  });
  return {};
}

// A recheck that failed asks for fresh inputs (inventory, fill history, closes), at most once in
// 5 s and only on an open connection; paths already queued are not queued twice.
void Actor::request_risk_reads() {
  const auto now = clock_.now();
  if (!socket_ || now < risk_reads_at_) return;
  risk_reads_at_ = now + kRiskReadsGap;
  ExchangeSnapshot copy = *current();
  for (std::string& path : protocol_.refresh_risk_reads(copy)) {
    if (std::find(read_queue_.begin(), read_queue_.end(), path) == read_queue_.end()) {
      read_queue_.push_back(std::move(path));
    }
  }
  refresh(copy);
  publisher_->replace(session_, std::move(copy));
}

// ---------------------------------------------------------------- the sheet flush

asio::awaitable<void> Actor::flush() {
  sync_sheet_policy(false);
  lane_.poll_sheet_read();
  if (fallback_withdraw_all()) co_return;
  (void)refresh_risk(false);  // its sentence only matters to an admission or a recheck
  const auto now = clock_.now();
  if (!lane_.sheet_lane_ready || !socket_ || now < lane_.next_flush_at) co_return;
  if (lane_.in_flight_sheet) {
    switch (lane_.overdue(now)) {
      case SheetLane::Overdue::waiting:
        co_return;
      case SheetLane::Overdue::withdrawal: {
        const std::uint64_t id = *lane_.in_flight_sheet;
        protocol_.in_flight.erase(id);
        lane_.fail_human_removal(id);
        publish_sheet_withdrawals();
        co_return;
      }
      case SheetLane::Overdue::drop:
        lost();
        co_return;
    }
  }
  auto frame = lane_.build_frame(*current(), now);
  if (!frame) co_return;
  update_id_ = protocol::take_id();
  lane_.next_flush_at = now + 125ms;
  auto request = protocol::update(update_id_, 12, frame->updates);
  for (protocol::Asset& asset : request.assets) asset.withdraw = frame->excluded.contains(asset.symbol);
  auto sent = co_await send(std::move(request));
  if (!sent) co_return;
  lane_.record_attempt(update_id_, std::move(*frame), clock_.now());
}

}  // namespace

asio::awaitable<void> run_actor(ActorSetup setup) {
  auto actor = std::make_unique<Actor>(std::move(setup));
  co_await actor->run();
}

}  // namespace exchange::real
