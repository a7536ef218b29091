#pragma once

// The Make lane's one long-lived object: the shared state every Make action, the observation step
// and the pricing pipeline work through. A copy is another handle on the same state; only the base
// directory is copied.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lane_b/make/capacity_sync.hpp"
#include "lane_b/make/dispatcher.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/request.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}
namespace asset_settings {
class Registry;
}
namespace core {
struct LockedCore;
}
namespace exchange {
class ExchangeClient;
struct ExchangeSnapshot;
}
namespace keychain {
struct DeviceKey;
}
namespace lane_b::make::active {
struct Priced;
}
namespace lane_b::make::controller {
class Controller;
}
namespace lane_b::make::recovery {
struct Snapshot;
}
namespace lane_b::make::transport {
class Bearer;
class ClosureReceiver;
class Transport;
}
namespace util::async {
class Clock;
class Runtime;
template <typename T>
class WatchReceiver;
}

namespace lane_b::make {

class RaceMarker;
struct SessionShared;

class Session {
 public:
  // A session over `base_directory` (the application data directory joined with "lane-b-make"),
  // unbound, with the server clock and the cached program choice, latch epoch 1.
  static Session create(std::filesystem::path base_directory);
  // The same with the custom-market gateway of the exchange's HTTP base address; the gateway's
  // own error text when it cannot be built.
  static util::Result<Session> with_gateway(std::filesystem::path base_directory,
                                            std::string_view exchange_base);

  // Sets the asset-settings registry, releasing an earlier one.
  Session& with_asset_settings(std::shared_ptr<asset_settings::Registry> registry);
  // Measures the session's own waits and ages, and those of the controllers it makes from now on,
  // on `clock` (which must outlive the session).
  Session& with_monotonic_clock(util::async::Clock& clock);
  // Keeps a non-owning reference to the agent control's RFQ pricing pool, replacing an earlier one.
  void attach_agent(const agent::AgentControl& control) const;

  const std::filesystem::path& base_directory() const { return base_directory_; }
  std::uint64_t epoch() const;
  SessionShared& shared() const { return *shared_; }

  // Whether `snapshot` differs from the last one announced to the page (then it becomes that one).
  bool event_changed(const types::MakeSnapshot& snapshot) const;

  // Stops the lane: raises the latch epoch, latches every publication gate, pauses the pricing
  // pool and forgets the recovery snapshot, the pending go-live review, claimed slots, request
  // approvals, waiting retries and running pricing jobs (their tasks are aborted).
  void latch() const;
  // Binds the lane to the device credential under `flavor`, always ending latched. Without a
  // gateway, or when the key lacks its ids, the lane is left unbound. A withdrawal-pending marker
  // of the account (also one whose presence cannot be checked) sets the long warning. The bound
  // transport sends withdraw-alls through `exchange` and hands closed RFQs to a closure watcher
  // started on `runtime`, which also follows `exchange`'s snapshots.
  void bind_credential(util::async::Runtime& runtime, const keychain::DeviceKey& key,
                       util::async::WatchReceiver<std::uint64_t> generation,
                       std::shared_ptr<exchange::ExchangeClient> exchange,
                       types::Flavor flavor) const;
  // Unbinds and latches; the warning, the withdrawal flags and the marker file stay.
  void clear_credential() const;
  // The one controller of the facts' account and flavour, made on first use; nothing is kept
  // when its journal cannot be opened.
  std::expected<std::shared_ptr<controller::Controller>, types::MakeError> controller(
      util::async::Runtime& runtime, const Facts& facts) const;
  // Closes one RFQ that the exchange reports ended ("filled", "rejected", "expired" or
  // "cancelled") for the binding of this account and flavour: forgets its runtime work and pool
  // job, closes and saves its inbox item once and counts the closure in the journal, then wakes
  // the epoch channel's receivers. Nothing happens for another binding or an unknown RFQ.
  boost::asio::awaitable<std::expected<void, types::MakeError>> close_rfq(
      util::async::Runtime& runtime, std::string account_id, types::Flavor flavor,
      std::string rfq_id, std::string reason) const;

  // The pricing context of one inbox item, after checking that the lane may price it at all:
  // the controller's own error; unavailable while the gate is closed, the market is closed to
  // making or stopped, no wire or binding of the facts' account is there, the store is corrupt,
  // or the item is missing, of another request token, awaiting a choice, without matches or mode,
  // declined, closed or restored; the counter's error or storageUnavailable when the pricing
  // number cannot be drawn (drawn even when a later check refuses); invalidInput when the scope
  // or the active policy cannot be built or a custom cap is not a positive decimal; unavailable
  // when the asset settings cannot be read or do not allow an offer asset at its size.
  boost::asio::awaitable<std::expected<active::Priced, types::MakeError>> pricing(
      util::async::Runtime& runtime, std::string rfq_id, std::string request_token,
      std::shared_ptr<core::LockedCore> core, Facts facts) const;

  // Starts a pricing job for each inbox item due for one, in RFQ id order and one after another,
  // while the controller's gate is enabled and the exchange is not stopped. An item already being
  // priced, waiting out a refused start, or in approveRequests mode without an approval is left
  // alone. A start refused for the live-quote limit is tried again at the next step; any other
  // refusal holds the RFQ back for five seconds unless its token or quote changes.
  boost::asio::awaitable<std::expected<void, types::MakeError>> schedule_jobs(
      util::async::Runtime& runtime, Facts facts, std::shared_ptr<core::LockedCore> core,
      std::shared_ptr<agent::AgentControl> control) const;
  // Claims the RFQ's live-quote slot under the layered limits (the saved one, the capability's,
  // the exchange's, a pending one, 100), after re-reading the exchange's capacity: unavailable for
  // another binding, a corrupt store or no server time, "Request closed" for an RFQ closed here,
  // capacity while it is priced or claimed, liveQuoteLimit when no slot is free, invalidInput once
  // the claim numbers are used up.
  boost::asio::awaitable<std::expected<dispatcher::Slot, types::MakeError>> claim_rfq_slot(
      util::async::Runtime& runtime, Facts facts, std::string rfq_id) const;
  // Admits one RFQ to pricing: claims its slot, builds its pricing context, records the request's
  // approval when `reason` is requestApproval, checks the approval approveRequests asks for, moves
  // the item to "pricing" and saves the store, then spawns and registers the job task, which
  // starts only once registered. A failed save, or a gate latched or the RFQ closed or declined
  // before the registration, puts the item back in its earlier status.
  boost::asio::awaitable<std::expected<void, types::MakeError>> start_job(
      util::async::Runtime& runtime, Facts facts, std::shared_ptr<core::LockedCore> core,
      std::shared_ptr<agent::AgentControl> control, std::string rfq_id, std::string request_token,
      dispatcher::StartReason reason) const;
  // With an agent program that could price RFQs, asks the pricing pool to check its calculation
  // engine and returns at once; when the check ends, however it ends, the epoch channel's
  // receivers are woken with its value unchanged.
  void prepare_ai_if_relevant(util::async::Runtime& runtime,
                              std::shared_ptr<agent::AgentControl> control) const;
  // Stops the pricing of one RFQ that is being declined or whose quote is being withdrawn: refused (unavailable, nothing changed)
  // while its job's quote is on its way to the exchange; otherwise its job is aborted and
  // cancelled in the pool, and its slot claim, request approval and retry are dropped. Whether a
  // job was running.
  std::expected<bool, types::MakeError> stop_pricing(const std::string& rfq_id) const;

  // Runs for as long as `bearer` stays the bound transport: closes every RFQ that the exchange
  // reports ended, in a closed-RFQ notice on `closures` or in a snapshot of this device key on
  // `snapshots`. Ends when the binding changes or either source is gone.
  static boost::asio::awaitable<void> watch_closures(
      Session session, util::async::Runtime& runtime, std::shared_ptr<transport::Bearer> bearer,
      util::async::WatchReceiver<exchange::ExchangeSnapshot> snapshots,
      transport::ClosureReceiver closures, types::Flavor flavor);

  // The exchange's live-quote cap and count, at most `max_age` old (a failed read stands for at
  // least 5 seconds): none when the lane works from its local cap alone, or without a gateway or
  // a catalog cap; unavailable when no transport of the facts' account is bound or the read fails.
  boost::asio::awaitable<std::expected<std::optional<capacity_sync::Reading>, types::MakeError>>
  refresh_capacity(util::async::Runtime& runtime, std::chrono::milliseconds max_age,
                   const Facts& facts) const;
  // One capacity read through `transport`, recorded in the runtime state.
  boost::asio::awaitable<std::expected<std::optional<capacity_sync::Reading>, types::MakeError>>
  read_capacity(util::async::Runtime& runtime, const Facts& facts,
                std::shared_ptr<transport::Transport> transport,
                std::chrono::milliseconds max_age) const;
  // A fresh copy of the bound transport when it belongs to the facts' account and flavour.
  std::shared_ptr<transport::Transport> capacity_wire(const Facts& facts) const;
  // The RFQ ids of the bound store's open items whose quote is live, with the quote ids.
  boost::asio::awaitable<std::map<std::string, std::string>> capacity_publications(
      const Facts& facts) const;

  // After a recovery: closes every RFQ of `rfq_ids` that the snapshot no longer lists as open or
  // accepted ("not resent" when it lists it not at all). Stops at the first failure.
  boost::asio::awaitable<std::expected<void, types::MakeError>> close_after_recovery(
      util::async::Runtime& runtime, std::vector<std::string> rfq_ids,
      const recovery::Snapshot& snapshot, const Facts& facts) const;
  // Brings the bound store in line with a recovery: operation phases from the journal,
  // subscription states from the exchange's list, the offers and quotes of its entries; saved
  // under a new revision. Nothing changes on any failure.
  boost::asio::awaitable<std::expected<void, types::MakeError>> apply_recovery(
      util::async::Runtime& runtime, const Facts& facts, const recovery::Snapshot& snapshot) const;

  // The lane's once-a-second step: follows the account, the connection, the custom market's
  // availability and the configuration revision (latching on any change), keeps the clock
  // reading and the capacity current, recovers and syncs with the exchange when publication is
  // neither ready nor enabled, keeps the risk fresh while it is enabled, starts the pricing jobs
  // that are due, and answers with the decorated snapshot. Nothing when the application is not signed in.
  boost::asio::awaitable<
      std::expected<std::optional<types::MakeSnapshot>, types::MakeError>>
  observe(util::async::Runtime& runtime, std::shared_ptr<core::LockedCore> core,
          std::shared_ptr<agent::AgentControl> control) const;
  // The latest time at which a quote of this lane may still be live, as "HH:MM:SS UTC"; absent
  // without a clock reading younger than 5 seconds, while a journal is busy, or when that time
  // has passed.
  std::optional<std::string> last_expiry() const;

  // Answers one Make action from the page: reads the application snapshot under the core's lock,
  // hands the action to its one handler with the facts of this moment (the saved asset settings
  // and the session clock's server time included), then publishes an applied or disabled
  // subscription, brings the exchange's live-quote cap in step after applied settings and
  // decorates the snapshot. approveRequest, stageQuote, reviewQuote, approveQuote, reviewGoLive,
  // goLive and resume are abandoned (unavailable) when the lane latches, or its epoch channel
  // wakes, before or while they run; an approval whose quote has been journaled is abandoned only
  // by a new latch epoch.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> request(
      util::async::Runtime& runtime, types::Request request, std::shared_ptr<core::LockedCore> core,
      std::shared_ptr<agent::AgentControl> control) const;
  // The work of `request` for the latch epoch `epoch`, without the race; `marker` (when given) is
  // handed to the item actions.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> request_inner(
      util::async::Runtime& runtime, types::Request request, std::shared_ptr<core::LockedCore> core,
      std::shared_ptr<agent::AgentControl> control, std::uint64_t epoch,
      std::shared_ptr<RaceMarker> marker = nullptr) const;

  // Runs one Make action that stays on this computer and answers with the complete Make snapshot:
  // checks the request against the facts, folds in the RFQ closures, loads or reuses the cached
  // store, compares the expected revision, runs the action on a copy, saves a change under a new
  // revision and brings the pricing pool in line with the saved settings.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> execute(
      util::async::Runtime& runtime, types::Request request, Facts facts,
      std::shared_ptr<agent::AgentControl> control) const;

  // Publishes the subscription's pending operation (the first "unsent" one) to the exchange
  // through `transport` as one journaled maker mutation, reads the maker's subscriptions back
  // and answers with the snapshot of the saved outcome. A disable of a subscription the exchange
  // never acknowledged is settled locally. Refused (nothing sent) while the bound store is not
  // the facts' or is corrupt, without a pending operation, for a missing subscription or an
  // operation that cannot be sent; unavailable, the operation unsent again, when the mutation
  // could not be journaled (the transport no longer bound, an uncertain mutation in the journal).
  // An answer that proves nothing leaves the operation unknown and the subscription uncertain; an
  // "error" acknowledgment fails the operation and keeps the exchange id and remote state.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> send_subscription(
      util::async::Runtime& runtime, std::string subscription_id,
      std::shared_ptr<transport::Transport> transport, Facts facts,
      std::shared_ptr<agent::AgentControl> control) const;

  // Brings the exchange's live-quote cap in line with `desired` after the settings were applied:
  // a fresh read, a pending change made under a replaced device key settled first, then (unless
  // the exchange already has `desired` and nothing is pending) one journaled write and a read
  // again. Never fails: the outcome is the capacity state's status.
  boost::asio::awaitable<void> sync_capacity(util::async::Runtime& runtime, Facts facts,
                                             std::uint64_t desired) const;

  // Turns a description in words ("describeSubscription", "describePolicy") into one proposal of
  // a Make set-up run of the agent and stages it as a draft; nothing is applied or sent.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> describe(
      util::async::Runtime& runtime, types::Request request, Facts facts,
      std::shared_ptr<agent::AgentControl> control) const;

  // Latches the lane and withdraws every quote of the bound account within 10 seconds (the wait
  // for an exchange synchronisation in progress included). "Quotes may still be live: Retry
  // withdraw." when that is not confirmed: the withdrawal is then marked pending, with the
  // warning and the marker file.
  boost::asio::awaitable<util::Status> quiesce(util::async::Runtime& runtime) const;
  // The withdrawal alone, without the latch and without a time limit.
  boost::asio::awaitable<util::Status> quiesce_inner(util::async::Runtime& runtime) const;
  // Succeeds once no withdrawal or exchange synchronisation is running, waiting at most 5
  // seconds: "A maker withdrawal is still in flight; installation was not started" otherwise.
  boost::asio::awaitable<util::Status> wait_idle() const;

  // The withdrawal-pending marker of an account and flavour.
  std::filesystem::path marker(std::string_view account_id, types::Flavor flavor) const;
  // Writes the marker of the bound account: "Maker binding unavailable", "Maker marker
  // unavailable" or "Could not persist withdrawal warning" when it cannot.
  util::Status persist_override() const;
  bool withdrawal_pending() const;
  std::optional<std::string> warning() const;

  // Overlays what only the running session knows on a snapshot from `view`: the gate of the
  // account's controller, running jobs and slot claims, the capacity sync, the server time, the
  // fresh risk record and a go-live review issued at the current latch epoch.
  types::MakeSnapshot decorate(types::MakeSnapshot snapshot,
                               controller::Controller& controller) const;
  // The same at the monotonic instant `at`.
  types::MakeSnapshot decorate(types::MakeSnapshot snapshot, controller::Controller& controller,
                               std::chrono::steady_clock::time_point at) const;

  // Runs one action on an inbox item or on the lane's live state (reviewQuote, approveQuote,
  // withdraw, reviewGoLive, goLive, resume) for the request's facts, `epoch` being the latch epoch
  // read when the request began. Every action first reads the snapshot, compares the expected
  // revision and the epoch (staleRevision) and takes the account's controller; a success answers
  // with the decorated snapshot of the state the core shows afterwards. `marker` is the routing's
  // race marker of a raced request: an approval marks it just before its quote is journaled.
  boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> handle_active(
      util::async::Runtime& runtime, types::Request request, Facts facts,
      std::shared_ptr<core::LockedCore> core, std::shared_ptr<agent::AgentControl> control,
      std::uint64_t epoch, std::shared_ptr<RaceMarker> marker = nullptr) const;

  // The Make lane's part of an explicit Resume, run by the core with its lock held: re-enables
  // publication of the bound account (and resumes the pricing pool of `control`) when its current
  // configuration was taken live, the latch epoch is still `expected_epoch`, the last exchange
  // sync was made with the binding `snapshot` shows, the server time is fresh and the
  // configuration is complete. The open items lose their drafts and reviews and restored items
  // are received again, saved under a new revision. One sentence on refusal; success also when
  // the lane has nothing to resume.
  boost::asio::awaitable<util::Status> resume_explicit(std::optional<std::uint64_t> expected_epoch,
                                                       exchange::ExchangeSnapshot snapshot,
                                                       std::string account_id,
                                                       std::shared_ptr<agent::AgentControl> control) const;

  // The transport for pricing: a fresh recovery copy of the bound bearer; none when unbound.
  std::shared_ptr<transport::Transport> pricing_transport() const;
  // The same, only when the bound bearer's account id is `account_id` byte for byte.
  std::shared_ptr<transport::Transport> transport_for_account(std::string_view account_id) const;
  // The same, only when the bound bearer belongs to the facts' account and flavour.
  std::shared_ptr<transport::Transport> transport_for_facts(const Facts& facts) const;

 private:
  Session(std::filesystem::path base_directory, std::shared_ptr<SessionShared> shared);

  std::filesystem::path base_directory_;
  std::shared_ptr<SessionShared> shared_;
};

}  // namespace lane_b::make
