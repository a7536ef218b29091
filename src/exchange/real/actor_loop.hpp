/*
 * Defines the state of the connection task and the events that drive it. Feeding coroutines put
 * each tick, socket item, operation result or command into one Mailbox as an Event, and Actor
 * handles them in turn, so its members need no locks. Work that can be replaced runs in a Slot,
 * whose serial tells a current result from a late one, while socket items carry an epoch for the
 * same purpose. The constructor ties the sheet lane to the protocol and risk code through
 * callbacks that capture the Actor, and the destructor cancels whatever still runs.
 */
#pragma once

// The connection task's loop object, shared by the files that define it: actor.cpp (plumbing, the
// loop and its handlers), actor_commands.cpp (commands, the WebSocket, STOP and withdraw-all) and
// actor_messages.cpp (messages and reads, withdrawals, closes, maker risk, the sheet flush). Only
// those files include it.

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

namespace exchange::real::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = util::async::Clock;

inline constexpr auto kSilence = 35s;
inline constexpr auto kReadyLimit = 700ms;
// Limits one WebSocket flush in write_frame, and so how long a single send can hold up the loop's
// other events.
inline constexpr auto kSendLimit = 700ms;
// Counted from the moment the cancel frame has been sent, not from the arrival of the STOP
// command.
inline constexpr auto kStopAckLimit = 700ms;
inline constexpr auto kWithdrawAckLimit = 700ms;
inline constexpr auto kShortClosesDelay = 500ms;
inline constexpr auto kRiskReadsGap = 5s;
// At 32 bytes a digest, the remembered kinds take at most 2048 bytes of digest data.
inline constexpr std::size_t kUnknownKinds = 64;

inline constexpr std::string_view kDropNotice =
    "WebSocket dropped: the exchange pulls its sheet immediately. Reconnecting.";
inline constexpr std::string_view kPolicyStopNotice =
    "Disconnected by the exchange. Reconnect manually; quoting remains stopped.";
inline constexpr std::string_view kStopNotice = "STOP active; confirming cancellation";
inline constexpr std::string_view kStopUnconfirmed =
    "STOP unconfirmed account-wide. This connection's sheet was removed: dropped WebSocket already "
    "pulls it (D50). Other connections' sheets may still be live. Retry STOP.";
inline constexpr std::string_view kStopRejectedNotice =
    "WS STOP rejected; this connection's sheet is removed. Trying account-wide HTTP cancellation.";
inline constexpr std::string_view kWithdrawAllNotice =
    "Withdraw all could not be acknowledged. Disconnected this app to pull its sheets; "
    "reconnecting with withdrawn assets excluded. Other device keys are unaffected.";

// ---- the events the loop waits for

enum class TickKind : std::size_t { housekeeping = 0, heartbeat = 1, minute = 2, window = 3 };

// The kinds run from 0 to 3, matching the four-entry tick arrays in Feed and Actor. A new kind
// needs both arrays enlarged.
struct TickEvent {
  TickKind kind;
};
// The epoch is the one handed to socket_reader when it started, so an item already queued when its
// socket was dropped can be recognised. The item is either a stream event or the error that ended
// reading.
struct SocketEvent {
  std::uint64_t epoch = 0;
  std::expected<platform::ws::Event, platform::ws::ReadError> item;
};
// The serial here, as in the other result events, is the value to pass to Slot::finish before the
// result is used.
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
// Reports the closed command channel as an ordinary event, so the loop learns of it in the same
// place as everything else.
struct CommandsClosed {};

using Event = std::variant<TickEvent, SocketEvent, UpgradeEvent, CatalogEvent, IdentityEvent,
                           ProfileEvent, FetchEvent, CommandEvent, CommandsClosed>;
using Mailbox = asio::experimental::channel<void(boost::system::error_code, Event)>;

// What the loop shares with the coroutines that feed it.
struct Feed {
  // Up to 256 events are buffered; beyond that a sender waits until the loop takes one. This
  // channel type is not thread-safe, so the loop and its feeders must share the executor's strand.
  explicit Feed(asio::any_io_executor executor) : mailbox(std::move(executor), 256) {}
  Mailbox mailbox;
  std::array<bool, 4> tick_queued{};  // at most one tick of each kind waits
};

// One running operation owned by the loop; replacing or dropping it cancels it.
struct Slot {
  // Names the operation that holds the slot. drop leaves it unchanged and relies on busy to refuse
  // the cancelled operation's result.
  std::uint64_t serial = 0;
  bool busy = false;
  std::shared_ptr<asio::cancellation_signal> signal;

  void drop() {
    // Cancellation is only a request, and a result may already be in the mailbox. Clearing busy
    // makes finish reject that result too.
    if (busy && signal) signal->emit(asio::cancellation_type::terminal);
    busy = false;
    signal.reset();
  }
  // The running operation's result arrived: true when it is the current one.
  bool finish(std::uint64_t result_serial) {
    // If operation 5 was replaced by 6, a late result with serial 5 returns false and leaves the
    // slot busy, and the result with serial 6 returns true and frees it. After drop, both return
    // false.
    if (!busy || result_serial != serial) return false;
    busy = false;
    signal.reset();
    return true;
  }
};

// A STOP that has not been answered yet. Whoever removes or replaces it must first send on reply,
// and an acknowledgement belongs to it only if the update id matches.
struct PendingStop {
  Clock::time_point deadline;
  std::uint64_t update_id = 0;
  Reply reply;
};

// A withdraw-all whose frame was written and whose acknowledgement is still due. Its update id is
// the key in pending_withdraw_all_.
struct PendingWithdraw {
  Clock::time_point deadline;
  WithdrawReply reply;
};

// A kind shown in full only when it looks like a kind name.
inline bool plain_kind(std::string_view kind) {
  // Lower-case letters and underscores pass, up to 64 characters: "sheet_ack" is plain, while
  // "Sheet2", an empty kind or one with spaces or line breaks is not.
  return !kind.empty() && kind.size() <= 64 &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

class Actor {
 public:
  // setup.clock must not be null and must outlive the Actor, which keeps a reference to it. The
  // protocol and the lane get the same clock, so times compared between them agree.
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
    // Without a store in the setup, the protocol keeps the one it was built with.
    if (setup.checkpoints) protocol_.checkpoints = std::move(setup.checkpoints);
    // Forgets sheet reads in both places they can be: those the protocol is waiting for and those
    // still in request_queue_. Other queued requests keep their order.
    lane_.drop_sheet_reads = [this] {
      protocol_.abandon_sheet_reads();
      std::erase_if(request_queue_, [](const protocol::Request& r) {
        return std::holds_alternative<protocol::GetSheetRequest>(r);
      });
    };
    // The risk callbacks send the lane's checks back to this Actor, so an update is judged against
    // the Actor's current risk state and the lane needs no knowledge of it.
    lane_.risk_admit = [this](const PartialSheetUpdate& update) { return risk_admit(update); };
    lane_.risk_quote_ok = [this](const AssetParams& params) { return risk_quote_ok(params); };
    lane_.risk_size = [this](const std::string& asset, std::uint64_t size) {
      return risk_size(asset, size);
    };
    lane_.queue_sheet_read_request = [this] {
      // Older reads are dropped before the new one is added, so repeated calls leave a single
      // GetSheet request in the queue. Three calls in a row still give one read.
      lane_.drop_sheet_reads();
      request_queue_.emplace_back(std::in_place_type<protocol::GetSheetRequest>);
    };
    const auto now = clock_.now();
    // Starting every due time at the present makes the first connection attempt and the first
    // reads due at once.
    reconnect_at_ = now;
    risk_reads_at_ = now;
    catalog_due_ = now;
    catalog_sent_at_ = now;
    wall_clock_ = closes::WallReading::take(now);
  }

  // The lane's callbacks hold this, so a copied Actor would have callbacks that act on the
  // original.
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Runs on the task's strand; an abort destroys the frame here, which stops every operation.
  ~Actor() {
    // Operations and helpers are cancelled before the socket and the mailbox close. A new Slot
    // member must be added to this list, or its operation would not be cancelled here.
    for (Slot* slot : {&upgrade_, &catalog_, &identity_, &profile_, &fetch_}) slot->drop();
    for (auto& signal : helpers_) signal->emit(asio::cancellation_type::terminal);
    drop_socket();
    // feed_ is not set by the constructor, so an Actor destroyed before it ran has no mailbox to
    // close.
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
  // Returns shared ownership, so the snapshot a caller reads stays alive and unchanged in identity
  // even if a newer one is published meanwhile.
  std::shared_ptr<const ExchangeSnapshot> current() const { return publisher_->current(); }

  // ---- the loop's handlers
  asio::awaitable<bool> handle(Event event);
  // Returns true when the session should end, which is the case for Disconnect only.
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
  // Unlike write_frame, a failed write here also drops the connection, so callers must expect
  // socket_ to be empty after a failure.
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
  // Returns true when it has dropped the connection, so the caller must not go on using the
  // socket.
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
  // Null while there is no connection. It can be reset during a wait, so code that suspends keeps
  // its own copy of the pointer.
  std::shared_ptr<platform::ws::Stream> socket_;
  std::uint64_t socket_epoch_ = 0;
  std::deque<protocol::Request> request_queue_;
  std::deque<std::string> read_queue_;
  closes::RecentCloses closes_;   // recent closes and when each realized vol was computed
  closes::WallReading wall_clock_;
  // Holds one STOP at most. A newer one takes its place after the older has been answered as
  // superseded.
  std::optional<PendingStop> pending_stop_;
  std::map<std::uint64_t, PendingWithdraw> pending_withdraw_all_;
  std::set<std::array<std::uint8_t, 32>> unknown_kinds_;
  Clock::time_point reconnect_at_;
  std::optional<Clock::time_point> socket_catalog_at_;
  // Belongs to the current connection, so lost clears it; otherwise an old deadline could strike
  // the next socket.
  std::optional<Clock::time_point> ready_deadline_;
  std::optional<Clock::time_point> socket_account_at_;
  std::int64_t socket_account_as_of_ = 0;
  // The id of the latest STOP, taken anew for each one so that an acknowledgement of an earlier
  // STOP cannot confirm it.
  std::uint64_t update_id_ = 0;
  // Losses counted since the last reset, used by lost to choose the next delay.
  std::uint32_t reconnects_ = 0;
  std::optional<std::uint64_t> risk_generation_;  // the connection generation last evaluated
  Clock::time_point persist_at_{};                // a failed checkpoint is not saved again before
  Clock::time_point risk_reads_at_{};             // a failed recheck asks for no reads before
  // Permission to drop the connection when a withdraw-all stays unacknowledged. It is set by the
  // policy command and cleared on each loss, so it covers one connection.
  bool disconnect_fallback_ = false;
  // Read together with awaiting_reconnect_: a policy stop sets both, a credential failure sets
  // only this one, and a manual Reconnect clears both.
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


}  // namespace exchange::real::detail
