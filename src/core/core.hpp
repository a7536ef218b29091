#pragma once

// The application's state hub: which account is prepared and connected, the credential stores,
// the flags the interface shows, the notice sentence, and the handles of the exchange client and
// the sign-in provider. One per process: the set-up step creates it, switches it to the file-backed
// account state, runs `restore` to completion and only then puts it behind the core lock, which
// every operation below (except the lifecycle's) needs held by its caller, across its awaits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account_state/account_state.hpp"
#include "auth/auth_provider.hpp"
#include "charts/close.hpp"
#include "core/app_snapshot.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange_maker_risk/admission.hpp"
#include "keychain/key_store.hpp"
#include "maker_terminal/metadata.hpp"
#include "maker_terminal/pnl/ledger.hpp"
#include "lane_b/make/transport/bearer.hpp"
#include "lane_b/take/admission.hpp"
#include "maker_loss/identity.hpp"
#include "maker_terminal/project.hpp"
#include "sign_out_intent/sign_out_intent.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}  // namespace agent
namespace lane_b::make {
class Session;
}  // namespace lane_b::make
namespace util::async {
class Runtime;
}  // namespace util::async

namespace core {

// Shared with the quit sequence, read and written outside the core lock.
struct AuthLifecycle {
  // The credential-cleanup warning; the quit sequence asks before quitting while it is present.
  std::optional<std::string> cleanup_warning() const {
    const std::lock_guard lock(mutex);
    return warning;
  }
  void set_warning(std::optional<std::string> text) {
    const std::lock_guard lock(mutex);
    warning = std::move(text);
  }

  mutable std::mutex mutex;
  std::optional<std::string> warning;  // under `mutex`
  std::atomic<bool> busy{false};       // a sign-in is in flight
  std::atomic<bool> cancel_requested{false};
};

// What `begin_sign_in` hands to the command layer for the browser step, run without the lock.
struct SignInStart {
  std::shared_ptr<auth::AuthProvider> auth;
  std::string device_name;
};
// `begin_sign_in` while signed in: nothing to do.
struct AlreadySignedIn {};

// The compile binding of the Take describe step.
struct CompileBinding {
  std::string account_id;
  std::uint64_t take_generation = 0;
  exchange::ExchangeSnapshot snapshot;
};

// What a pricing read of the Make lane needs of the core, read without building the application
// snapshot: whether the user is ready (signed in, no credential cleanup pending), the account
// (only when ready), the stopped flag and the published exchange snapshot, shared, not copied.
struct MarketFacts {
  bool ready = false;
  std::optional<std::string> account_id;
  bool stopped = false;
  std::shared_ptr<const exchange::ExchangeSnapshot> market;
};

// The sentences the core shows itself.
inline constexpr std::string_view kUpdateInProgress =
    "App update in progress. Quit and reopen the app before starting the maker.";
inline constexpr std::string_view kCancellationUnconfirmed =
    "Sign-out completed; cancellation was unconfirmed. Disconnect pulls the WebSocket sheet.";
inline constexpr std::chrono::seconds kShutdownStopLimit{2};
inline constexpr std::string_view kUnusedKeyRevoked =
    "Sign-in was not completed. The unused device key was revoked. Restart sign-in.";

class Core {
 public:
  // A new core with an in-memory account state, the fallback catalog's default quote assets and
  // every flag false. `clock` is the monotonic clock of the cleanup schedule.
  Core(std::shared_ptr<auth::AuthProvider> auth, std::unique_ptr<keychain::KeyStore> key_store,
       std::unique_ptr<sign_out_intent::SignOutIntent> sign_out_intent,
       std::shared_ptr<exchange::ExchangeClient> exchange, std::string device_name,
       util::async::Clock& clock = util::async::Clock::steady());

  // Clears `mock` and replaces the account-state store.
  void set_real_mode(std::unique_ptr<account_state::AccountState> account_state);

  // ---- state and snapshot ----
  // The application snapshot of the state as it stands: a read that changes nothing. Its revision
  // and maker terminal revision are the ones `follow` last gave.
  AppSnapshot snapshot() const;
  // Brings what follows the state up to date with it, once after each change of the exchange
  // snapshot, the core's own flags, the Make session's withdrawal state or the agent's settings
  // and history: the revision (raised by one), the maker terminal revision, the notice of a Make
  // withdrawal left unconfirmed, and the attached agent (its workflow bound to the account, the
  // exchange's catalog, its enabled flag, its quote assets handed to the exchange client until
  // accepted). Nothing is done when nothing moved since the last call, except that an asset
  // handoff the exchange client refused is tried again. Answers whether the revision moved.
  // Run by the creation, after the start-up restore, by the exchange watch loop after every
  // change of the exchange snapshot and by every core command after its action; the state it
  // follows changes only under the core lock or in the channels it compares.
  bool follow();
  std::uint64_t revision() const { return revision_; }
  MarketFacts market_facts() const;
  void invalidate_take();
  util::async::WatchReceiver<std::uint64_t> take_invalidation() const {
    return take_invalidation_.subscribe();
  }
  const std::shared_ptr<AuthLifecycle>& lifecycle() const { return lifecycle_; }
  const std::shared_ptr<auth::AuthProvider>& auth() const { return auth_; }
  const std::shared_ptr<exchange::ExchangeClient>& exchange() const { return exchange_; }
  util::Result<std::vector<charts::Close>> recent_closes(std::string_view symbol, std::size_t limit);
  util::Result<maker_terminal::pnl::View> maker_pnl_view(std::string_view account_id);
  util::Result<maker_terminal::View> maker_terminal_view(std::string_view account_id);
  util::Status begin_update_installation();
  // Set by `begin_update_installation`; nothing clears it while the process runs.
  bool update_in_progress() const { return update_in_progress_; }

  // The agent controller, once the set-up step has attached it; none before.
  void set_agent_control(std::shared_ptr<agent::AgentControl> agent) {
    agent_control_ = std::move(agent);
  }
  const std::shared_ptr<agent::AgentControl>& agent_control() const { return agent_control_; }
  // The Make session, once the set-up step has attached it; none before. `runtime` is where the
  // session binds its credential and withdraws its quotes; it outlives the core.
  void set_make_session(std::shared_ptr<lane_b::make::Session> make, util::async::Runtime& runtime) {
    make_ = std::move(make);
    make_runtime_ = &runtime;
  }
  const std::shared_ptr<lane_b::make::Session>& make_session() const { return make_; }

  // ---- start-up ----
  boost::asio::awaitable<void> restore();

  // ---- sign-in, sign-out and cleanup ----
  util::Result<std::variant<AlreadySignedIn, SignInStart>> begin_sign_in();
  boost::asio::awaitable<util::Status> finish_sign_in(util::Result<keychain::DeviceKey> outcome);
  util::Status prepare_account(const keychain::DeviceKey& key);
  boost::asio::awaitable<util::Status> sign_out();
  boost::asio::awaitable<util::Status> clean_memory_key();
  // Makes the revocation attempt of the held key when its retry instant has passed; answers
  // whether one was due.
  boost::asio::awaitable<bool> retry_cleanup_due();
  boost::asio::awaitable<util::Status> stop();
  boost::asio::awaitable<util::Status> reconnect();
  boost::asio::awaitable<void> sync_exchange_state();
  // Before the application exits: take invalidated, stopped, the sheet lane's STOP waited for at
  // most 2 s (its answer ignored), then the exchange disconnected. Never fails.
  boost::asio::awaitable<void> shutdown();

  // ---- admissions and guarded operations ----
  util::Result<lane_b::take::Admission> admit_take_inner(bool needs_connection,
                                                         bool skip_capability_check);
  util::Result<CompileBinding> take_compile_binding();
  // `write`: the caller will change the exchange's maker risk settings, not only read them.
  util::Result<exchange_maker_risk::Admission> admit_exchange_risk(bool write);
  util::Result<maker_loss::Identity> loss_identity();
  util::Result<lane_b::make::transport::Bearer> make_transport(
      std::shared_ptr<exchange::custom::gateway::Gateway> gateway);
  boost::asio::awaitable<util::Status> resume_guarded(std::optional<std::uint64_t> expected_epoch);
  boost::asio::awaitable<util::Status> set_quote_assets(std::vector<std::string> names);

  // Read access for the set-up step and tests.
  bool signed_in() const { return signed_in_; }
  bool stopped() const { return stopped_; }
  bool credential_cleanup_pending() const { return credential_cleanup_pending_; }
  bool server_revocation_pending() const { return server_revocation_pending_; }
  bool credential_rejected() const { return credential_rejected_; }
  bool sign_in_pending() const { return sign_in_pending_; }
  const std::optional<std::string>& account_id() const { return account_id_; }
  const std::optional<std::string>& startup_error() const { return startup_error_; }
  const std::vector<std::string>& quote_assets() const { return quote_assets_; }
  const std::optional<std::vector<std::string>>& applied_quote_assets() const {
    return applied_quote_assets_;
  }
  bool holds_cleanup_key() const { return cleanup_key_.has_value(); }
  std::optional<util::async::Clock::time_point> cleanup_due() const { return cleanup_due_; }
  std::uint32_t cleanup_failures() const { return cleanup_failures_; }

 private:
  exchange::ExchangeSnapshot current_exchange() const;
  // What the snapshot shows and `follow` acts on, compared to tell whether anything moved.
  struct Followed {
    std::uint64_t exchange = 0;        // the exchange client's snapshot channel
    std::uint64_t agent_settings = 0;  // the agent's settings channel
    std::uint64_t agent_history = 0;   // the agent's recorded sheet changes
    bool withdrawal_pending = false;
    std::optional<std::string> make_warning;
    std::optional<std::string> account_id;
    std::optional<std::string> startup_error;
    std::optional<std::string> cleanup_key_id;
    bool holds_cleanup_key = false;
    bool update_in_progress = false;
    bool signed_in = false;
    bool stopped = false;
    bool credential_cleanup_pending = false;
    bool sign_in_pending = false;
    bool server_revocation_pending = false;
    bool mock = false;
    bool operator==(const Followed&) const = default;
  };
  Followed followed_now() const;
  // The agent steps of `follow`: the workflow bound and given the catalog, the enabled flag, the
  // agent's assets handed to the exchange client.
  void follow_agent(const exchange::ExchangeSnapshot& market);
  // The agent's assets differ from the ones the exchange client last accepted while they could
  // be handed over.
  bool agent_assets_pending(const exchange::ExchangeSnapshot& market) const;
  // Binds the agent workflow to the prepared account; whether it was bound anew.
  bool bind_agent_workflow();
  // The asset list of a workflow with asset settings of its own; none while it has none.
  std::optional<std::vector<std::string>> own_workflow_assets();
  // Offers the requested quote assets to a workflow that has no asset settings of its own yet.
  util::Status import_workflow_assets(const std::vector<std::string>& names);
  // The assets the workflow's hard limits allow.
  std::vector<std::string> workflow_allowed_assets();
  // Signed in, no cleanup pending.
  bool ready() const { return signed_in_ && !credential_cleanup_pending_; }
  // The stored device key; the store's sentence, or "Device credential unavailable" when none.
  util::Result<keychain::DeviceKey> stored_key();
  // The key belongs to the prepared account and is the key the exchange reports for this device.
  bool key_matches(const keychain::DeviceKey& key, const exchange::ExchangeSnapshot& market) const;

  maker_terminal::Revision terminal_revision_;
  util::async::Watch<std::uint64_t> take_invalidation_{std::uint64_t{0}};
  std::shared_ptr<auth::AuthProvider> auth_;
  std::unique_ptr<keychain::KeyStore> key_store_;
  std::unique_ptr<sign_out_intent::SignOutIntent> sign_out_intent_;
  std::shared_ptr<exchange::ExchangeClient> exchange_;
  std::shared_ptr<agent::AgentControl> agent_control_;
  std::shared_ptr<lane_b::make::Session> make_;
  util::async::Runtime* make_runtime_ = nullptr;
  std::string device_name_;
  std::optional<std::string> account_id_;
  std::optional<std::string> startup_error_;
  std::shared_ptr<AuthLifecycle> lifecycle_;
  std::optional<keychain::DeviceKey> cleanup_key_;
  std::unique_ptr<account_state::AccountState> account_state_;
  std::vector<std::string> quote_assets_;
  std::optional<std::vector<std::string>> applied_quote_assets_;
  util::async::Clock& clock_;
  std::uint64_t revision_ = 0;
  std::optional<Followed> followed_;  // what the last `follow` saw
  std::optional<util::async::Clock::time_point> cleanup_due_;
  std::uint32_t cleanup_failures_ = 0;
  bool update_in_progress_ = false;
  bool signed_in_ = false;
  bool stopped_ = false;
  bool credential_cleanup_pending_ = false;
  bool mock_ = false;
  bool dev_fake_exchange_ = false;
  bool credential_rejected_ = false;
  bool sign_in_pending_ = false;
  bool server_revocation_pending_ = false;
};

}  // namespace core
