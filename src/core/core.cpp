/*
 * Coordinates one device session: restoring or finishing a sign-in, signing out, cleaning up
 * credentials and admitting work that needs the account. Operations change flags held here, while
 * market data comes from the exchange client's published snapshot; follow compares both with its
 * last reading and raises the revision, and snapshot projects them for the interface. Session
 * changes first raise the take invalidation number, so holders of earlier admissions can notice.
 * Sign-out sets a marker before it deletes anything, and restore finishes a sign-out whose marker
 * is still pending.
 */
#include "core/core.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "agent/workflow/workflow.hpp"
#include "assets/fallback.hpp"
#include "charts/series.hpp"
#include "lane_b/make/session.hpp"

namespace core {
namespace {

constexpr std::string_view kSignInBusy = "Sign-in is already in progress";
constexpr std::string_view kFinishSignOut = "Finish signing out before signing in again";
constexpr std::string_view kExistingCredential =
    "Existing device credential needs cleanup. Retry sign-out before signing in.";
constexpr std::string_view kSignInCancelled = "Sign-in cancelled";
constexpr std::string_view kCancelBeforeSignOut = "Cancel sign-in before signing out";
constexpr std::string_view kSignInBeforeStop = "Sign in before stopping sheets";
constexpr std::string_view kSignInBeforeReconnect = "Sign in before reconnecting";
constexpr std::string_view kCleanupJoin = " Credential cleanup pending: ";
// Serves both as the notice for a pending withdrawal and as the prefix by which follow recognises
// the longer Make warning, so its wording must match the start of that warning.
constexpr std::string_view kQuotesMayBeLive = "Quotes may still be live: Retry withdraw.";

// The merged sheet history of the snapshot keeps this many entries.
constexpr std::size_t kMergedHistoryRows = 200;

// The exchange's listed symbols in catalog order, or none before the first catalog.
std::optional<std::vector<std::string>> listed_symbols(const exchange::ExchangeSnapshot& market) {
  if (!market.catalog_assets) return std::nullopt;
  return market.symbols();
}

std::string cleanup_pending_sentence(const keychain::DeviceKey& key) {
  return "Cleanup pending. Server revocation pending for device key " +
         key.key_id.value_or("unknown") +
         ". Retrying automatically; you can also retry sign-out.";
}

// 1 to 32 characters, an upper-case ASCII letter first, then upper-case letters and digits.
bool valid_quote_asset(std::string_view name) {
  // The empty check must come first, since name[0] is read after it. "BTC2" passes; "2BTC", "btc"
  // and a name of 33 characters do not.
  if (name.empty() || name.size() > 32 || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

Core::Core(std::shared_ptr<auth::AuthProvider> auth, std::unique_ptr<keychain::KeyStore> key_store,
           std::unique_ptr<sign_out_intent::SignOutIntent> sign_out_intent,
           std::shared_ptr<exchange::ExchangeClient> exchange, std::string device_name,
           util::async::Clock& clock)
    : auth_(std::move(auth)),
      key_store_(std::move(key_store)),
      sign_out_intent_(std::move(sign_out_intent)),
      exchange_(std::move(exchange)),
      device_name_(std::move(device_name)),
      lifecycle_(std::make_shared<AuthLifecycle>()),
      account_state_(std::make_unique<account_state::MemoryAccountState>()),
      quote_assets_(assets::default_quotes()),
      clock_(clock) {
  // Runs last because it reads the exchange client and the flags set up above; it takes the first
  // reading that later calls compare against.
  follow();
}

// Belongs before restore or a sign-in: prepare_account asks this object whether the account
// changed, and nothing the replaced one remembered is carried over.
void Core::set_real_mode(std::unique_ptr<account_state::AccountState> account_state) {
  mock_ = false;
  account_state_ = std::move(account_state);
}

// Returns a copy, so a caller can edit it or hold it across a suspension while the exchange client
// publishes newer ones.
exchange::ExchangeSnapshot Core::current_exchange() const {
  return *exchange_->subscribe().borrow();
}

// Sends a number rather than a bare signal: a compile binding that recorded 7 can later be told
// apart from a session that has moved on to 8.
void Core::invalidate_take() {
  take_invalidation_.send(*take_invalidation_.borrow() + 1);
}

// ---- snapshot ----------------------------------------------------------------------------------

bool Core::bind_agent_workflow() {
  // Uses agent_control_ unchecked, so callers test it first. An absent account is passed on as
  // nothing.
  if (!account_id_) return agent_control_->bind_workflow(std::nullopt);
  return agent_control_->bind_workflow(std::string_view(*account_id_));
}

std::optional<std::vector<std::string>> Core::own_workflow_assets() {
  const std::lock_guard lock(agent_control_->workflow_mutex());
  const agent::workflow::Saved& saved = agent_control_->workflow().saved();
  // A workflow never changed (revision 0, no mandate) has only the default limits.
  if (saved.revision == 0 && !saved.mandate) return std::nullopt;
  // Copied into the result while the lock is still held; a reference handed out would outlive the
  // lock.
  return saved.limits.allowed_assets;
}

util::Status Core::import_workflow_assets(const std::vector<std::string>& names) {
  const std::lock_guard lock(agent_control_->workflow_mutex());
  return agent_control_->workflow().import_legacy_assets(names);
}

std::vector<std::string> Core::workflow_allowed_assets() {
  const std::lock_guard lock(agent_control_->workflow_mutex());
  return agent_control_->workflow().resolved_limits().allowed_assets;
}

// Makes follow run even when no watched value moved. A list the exchange client refused changes
// nothing in Followed, so without this check it would not be tried again. The condition mirrors
// the one in follow_agent, and an accepted list ends the retries.
bool Core::agent_assets_pending(const exchange::ExchangeSnapshot& market) const {
  return agent_control_ && signed_in_ && market.catalog_assets &&
         applied_quote_assets_ != agent_control_->current_settings().assets;
}

void Core::follow_agent(const exchange::ExchangeSnapshot& market) {
  bind_agent_workflow();
  agent_control_->update_catalog(listed_symbols(market));
  agent_control_->set_enabled(signed_in_ && !update_in_progress_ && !stopped_ &&
                              !credential_cleanup_pending_);

  // The agent's effective assets go to the exchange client until it has accepted them once.
  std::vector<std::string> assets = agent_control_->current_settings().assets;
  if (signed_in_ && market.catalog_assets && applied_quote_assets_ != assets) {
    // Recorded only on acceptance; after a refusal the two lists still differ and the next follow
    // tries again.
    if (exchange_->try_set_quote_assets(assets)) applied_quote_assets_ = std::move(assets);
  }
}

// Collects what must raise the revision when it changes, using version numbers in place of the
// exchange and agent contents to keep the comparison cheap. A new changeable value shown by
// snapshot needs an entry here, or follow returns false when only that value changes.
Core::Followed Core::followed_now() const {
  Followed now;
  now.exchange = exchange_->subscribe().version();
  // Counted from 1 while an agent is attached, so that attaching one is a change.
  if (agent_control_) {
    now.agent_settings = agent_control_->settings().version() + 1;
    now.agent_history = agent_control_->history_version() + 1;
  }
  if (make_) {
    now.withdrawal_pending = make_->withdrawal_pending();
    now.make_warning = make_->warning();
  }
  now.account_id = account_id_;
  now.startup_error = startup_error_;
  if (cleanup_key_) now.cleanup_key_id = cleanup_key_->key_id;
  // Kept beside the id because a held key may have none, and its id alone would then look the same
  // as holding no key.
  now.holds_cleanup_key = cleanup_key_.has_value();
  now.update_in_progress = update_in_progress_;
  now.signed_in = signed_in_;
  now.stopped = stopped_;
  now.credential_cleanup_pending = credential_cleanup_pending_;
  now.sign_in_pending = sign_in_pending_;
  now.server_revocation_pending = server_revocation_pending_;
  now.mock = mock_;
  return now;
}

// Compares twice: the first test skips all work when nothing moved, the second leaves the revision
// alone when the work changed nothing visible, such as another refused asset list. Returns true
// exactly when the revision rose.
bool Core::follow() {
  // Shared, not copied: the published exchange snapshot never changes.
  const std::shared_ptr<const exchange::ExchangeSnapshot> market = exchange_->subscribe().borrow();
  if (followed_ && *followed_ == followed_now() && !agent_assets_pending(*market)) return false;

  // Only the long warning of a withdrawal left unconfirmed stays on as the start-up notice.
  if (make_) {
    if (auto warning = make_->warning(); warning && warning->starts_with(kQuotesMayBeLive)) {
      startup_error_ = std::move(*warning);
    }
  }
  if (agent_control_) follow_agent(*market);
  // Forgets the sent list when the session is not ready; otherwise a new session with an equal
  // list would look already served and the list would not be sent.
  if (!ready()) applied_quote_assets_.reset();
  terminal_revision_.observe(account_id_, ready(), *market);

  // What the steps above changed is part of what this revision shows.
  Followed now = followed_now();
  if (followed_ && *followed_ == now) return false;
  // Keeps the later reading: with the one from the start, the next call would take this call's own
  // changes for news and raise the revision again.
  followed_ = std::move(now);
  ++revision_;
  return true;
}

// Works on a private copy, so none of the edits reach the published snapshot. The order matters:
// the confirmed history is taken before agent entries are merged in, and account data is blanked
// after the merge so that those entries go too.
AppSnapshot Core::snapshot() const {
  exchange::ExchangeSnapshot market = current_exchange();
  exchange::resolve_live_sheet_version(market);
  if (make_ && make_->withdrawal_pending()) market.notice = std::string(kQuotesMayBeLive);
  // Holds the exchange's history as it stands before the merge, while market.history goes on to
  // gain the agent's entries.
  market.confirmed_sheet_history = market.history;

  // The sheet changes of agent runs join the exchange's history, newest first.
  if (agent_control_) {
    std::vector<exchange::History> recorded = agent_control_->history();
    if (!recorded.empty()) {
      auto& history = market.history.edit();
      history.insert(history.end(), std::make_move_iterator(recorded.begin()),
                     std::make_move_iterator(recorded.end()));
      const auto newer = [](const exchange::History& a, const exchange::History& b) {
        return a.sent_at > b.sent_at;
      };
      // Entries with equal times keep their order, the exchange's before the agent's. With 150
      // exchange entries and 80 agent entries, the 30 oldest of the 230 are then cut.
      std::stable_sort(history.begin(), history.end(), newer);
      if (history.size() > kMergedHistoryRows) history.resize(kMergedHistoryRows);
    }
  }
  // The exchange client's snapshot can still hold account data when the session is not ready, so
  // it is removed here; the catalog stays.
  if (!ready()) {
    market.sheets.clear();
    market.history = {};
    market.confirmed_sheet_history = {};
    market.fills = {};
    market.positions = {};
    market.fill_outcomes = {};
    market.account.reset();
    market.live_sheet.reset();
  }
  AppSnapshot out;
  out.revision = revision_;
  out.maker_terminal_revision = terminal_revision_.value();
  out.mock = mock_;
  out.dev_fake_exchange = dev_fake_exchange_;
  out.signed_in = signed_in_;
  out.stopped = stopped_;
  out.credential_cleanup_pending = credential_cleanup_pending_;
  // A pending cleanup hides a pending sign-in: finish_sign_in keeps its flag set while
  // clean_memory_key runs, and the interface then gets the cleanup state alone.
  out.sign_in_pending = sign_in_pending_ && !credential_cleanup_pending_;
  out.server_revocation_pending = server_revocation_pending_;
  if (cleanup_key_) out.cleanup_key_id = cleanup_key_->key_id;
  out.device_name = device_name_;
  if (ready()) {
    out.account_id = account_id_;
    out.account_profile = market.account_profile;
  }
  out.startup_error = startup_error_;
  out.market = std::move(market);
  return out;
}

MarketFacts Core::market_facts() const {
  MarketFacts facts;
  facts.ready = ready();
  if (facts.ready) facts.account_id = account_id_;
  facts.stopped = stopped_;
  // Shares the published snapshot instead of copying it; the facts keep it alive and do not move
  // on when a newer one is published.
  facts.market = exchange_->subscribe().borrow();
  return facts;
}

util::Result<std::vector<charts::Close>> Core::recent_closes(std::string_view symbol,
                                                             std::size_t limit) {
  if (!ready()) return util::fail("Sign in before reading chart history");
  return charts::read(current_exchange(), symbol, limit);
}

util::Result<maker_terminal::pnl::View> Core::maker_pnl_view(std::string_view account_id) {
  // The caller names the account it is showing, which catches a page left over from another one.
  // An unset account_id_ equals no given id and is refused by the same comparison.
  if (!ready() || account_id_ != account_id) {
    return util::fail("Account changed; refresh PnL history");
  }
  const exchange::ExchangeSnapshot market = current_exchange();
  return market.maker_terminal.pnl().view(market.catalog_generation);
}

util::Result<maker_terminal::View> Core::maker_terminal_view(std::string_view account_id) {
  if (!ready()) return util::fail("Sign in before viewing maker data");
  if (account_id_ != account_id) return util::fail("Account changed; refresh the maker view");
  return maker_terminal::project(current_exchange());
}

util::Status Core::begin_update_installation() {
  // Both checks come before any change, so a refusal leaves the session as it was. Once the flag
  // is set, sign-in, reconnect, resume and the admissions are refused, and the invalidation below
  // outdates admissions already handed out.
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  if (sign_in_pending_ || credential_cleanup_pending_) {
    return util::fail(
        "Finish or cancel sign-in and complete credential cleanup before updating.");
  }
  invalidate_take();
  update_in_progress_ = true;
  stopped_ = true;
  if (agent_control_) {
    agent_control_->pause();
    agent_control_->set_enabled(false);
  }
  return {};
}

// ---- restore -----------------------------------------------------------------------------------

boost::asio::awaitable<void> Core::restore() {
  const auto pending = sign_out_intent_->is_pending();
  if (!pending) {
    // An unreadable marker is treated as a cleanup still owed: the stored key is not loaded, since
    // it may belong to a sign-out that was cut short.
    credential_cleanup_pending_ = true;
    startup_error_ = pending.error();
    co_return;
  }
  if (*pending) {
    // Set here as well as in sign_out, which can return before it reaches its own assignment. On
    // success sign_out clears it.
    credential_cleanup_pending_ = true;
    const auto signed_out = co_await sign_out();
    if (!signed_out) startup_error_ = signed_out.error();
    co_return;
  }
  auto loaded = key_store_->load();
  if (!loaded) {
    startup_error_ = loaded.error();
    co_return;
  }
  // No stored key is the ordinary signed-out start, so no error is shown.
  if (!*loaded) co_return;
  const keychain::DeviceKey key = std::move(**loaded);
  // The account comes before the connection, so that the agent's record and the Make lane already
  // belong to this key when connecting begins.
  const auto prepared = prepare_account(key);
  if (!prepared) {
    startup_error_ = prepared.error();
    co_return;
  }
  const auto connected = co_await exchange_->connect(key);
  if (connected) {
    signed_in_ = true;
  } else {
    // Unlike finish_sign_in, a failed connection does not lead to a sign-out here; the stored key
    // stays for a later start.
    startup_error_ = connected.error();
  }
}

// ---- sign-in -----------------------------------------------------------------------------------

util::Result<std::variant<AlreadySignedIn, SignInStart>> Core::begin_sign_in() {
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  if (credential_cleanup_pending_) return util::fail(std::string(kFinishSignOut));
  if (sign_in_pending_) return util::fail(std::string(kSignInBusy));
  if (signed_in_) return AlreadySignedIn{};
  auto stored = key_store_->load();
  if (!stored) return util::fail(stored.error());
  if (*stored) {
    // A key in the store without a session is a leftover. The flag makes further sign-ins fail
    // until sign-out has dealt with the old key, so no new key is stored beside or over it.
    credential_cleanup_pending_ = true;
    return util::fail(std::string(kExistingCredential));
  }
  // From here the outcome, even a failed one, has to reach finish_sign_in, which resets this flag
  // and busy. Until then a second sign-in, a sign-out and an update are refused.
  sign_in_pending_ = true;
  // Cleared so that a cancellation of an earlier attempt cannot refuse this one.
  lifecycle_->cancel_requested = false;
  lifecycle_->busy = true;
  startup_error_.reset();
  return SignInStart{auth_, device_name_};
}

// Ends the attempt begin_sign_in opened, in one of three ways: no key came, a key came but was
// refused before use and is revoked from memory, or the key was stored and connected. No branch
// returns early, so the two flags at the end are reset after each of them.
boost::asio::awaitable<util::Status> Core::finish_sign_in(
    util::Result<keychain::DeviceKey> outcome) {
  util::Status result;
  if (!outcome) {
    result = util::fail(outcome.error());
  } else {
    keychain::DeviceKey key = std::move(*outcome);
    std::optional<std::string> refused;
    // The chain stops at the first refusal. Storing is its last step, so a cancelled key or one
    // whose account could not be prepared does not get into the key store.
    if (lifecycle_->cancel_requested) {
      refused = std::string(kSignInCancelled);
    } else if (auto prepared = prepare_account(key); !prepared) {
      refused = prepared.error();
    } else if (auto stored = key_store_->store(key); !stored) {
      refused = stored.error();
    }
    if (refused) {
      result = util::fail(*refused);
      if (key.key_id) {
        // Set before the revocation is awaited, so the warning is already there if the application
        // quits during the request; clean_memory_key removes it on success.
        lifecycle_->set_warning("Device key " + *key.key_id +
                                " could not be saved or revoked. If you quit now, revoke this key "
                                "from the web account menu.");
        cleanup_key_ = std::move(key);
        const auto cleaned = co_await clean_memory_key();
        // After a successful revocation the original refusal stays the result; a failed one
        // replaces it with the cleanup sentence.
        if (!cleaned) result = cleaned;
      }
    } else {
      const auto connected = co_await exchange_->connect(key);
      if (!connected) {
        // sign_out refuses while a sign-in is pending, so the flag has to fall first. The
        // connection error is reported if the sign-out succeeds, otherwise the sign-out's own
        // error.
        sign_in_pending_ = false;
        const auto undone = co_await sign_out();
        result = undone ? connected : undone;
      } else {
        signed_in_ = true;
        // Uses the list as prepare_account left it, possibly taken from the workflow. If it is
        // refused, the session stays signed in, but the stop and the agent's pause are not lifted.
        const auto assets = co_await exchange_->set_quote_assets(quote_assets_);
        if (!assets) {
          result = assets;
        } else {
          credential_rejected_ = false;
          stopped_ = false;
          startup_error_.reset();
          if (agent_control_) {
            agent_control_->change([](agent::Settings& settings) { settings.paused = false; });
          }
        }
      }
    }
  }
  sign_in_pending_ = false;
  lifecycle_->busy = false;
  co_return result;
}

// Binds everything kept per account to the key, before restore or finish_sign_in connects. If the
// account state cannot be prepared it returns early, with account_id_ and the Make lane unchanged.
util::Status Core::prepare_account(const keychain::DeviceKey& key) {
  invalidate_take();
  if (key.account_id) {
    const auto changed = account_state_->prepare(*key.account_id);
    if (!changed) return util::fail(changed.error());
    // Another account: the agent's record of this device's sheet changes starts afresh.
    if (*changed && agent_control_) {
      agent_control_->clear_history();
      const std::lock_guard lock(agent_control_->status_mutex());
      agent_control_->status() = agent::Status{};
    }
  }
  account_id_ = key.account_id;
  // A list accepted under the previous key says nothing about the coming session, so it has to be
  // sent again.
  applied_quote_assets_.reset();
  if (make_) {
    // The subscription is taken after the invalidation at the top of this method, so the lane
    // starts from the new number.
    make_->bind_credential(*make_runtime_, key, take_invalidation(), exchange_, lane_b::make::types::Flavor::real);
    // A withdrawal a previous run left unconfirmed keeps everything stopped until a sync.
    if (make_->warning()) {
      stopped_ = true;
      if (agent_control_) agent_control_->pause();
    }
    if (agent_control_) {
      // Paused for each newly bound credential, with or without a warning.
      if (const auto& pool = agent_control_->pool()) pool->pause();
    }
  }
  // A workflow newly bound to an account with asset settings of its own decides the quote assets.
  if (agent_control_ && bind_agent_workflow()) {
    if (auto assets = own_workflow_assets()) quote_assets_ = std::move(*assets);
  }
  return {};
}

// ---- sign-out and cleanup ----------------------------------------------------------------------

boost::asio::awaitable<util::Status> Core::sign_out() {
  // Takes the session down in steps that a later call can repeat: marker, sheets, connection,
  // server revocation, stored key, marker cleared. Once the cleanup flag is set below, each early
  // return leaves it set, which blocks a new sign-in until a retry gets through.
  invalidate_take();
  if (sign_in_pending_) co_return util::fail(std::string(kCancelBeforeSignOut));
  if (agent_control_) agent_control_->pause();
  if (make_) {
    const util::Status quiesced = co_await make_->quiesce(*make_runtime_);
    if (!quiesced) {
      // If Make cannot be quieted the sign-out ends here, with the key still stored and the
      // session still signed in, so that it can be retried.
      stopped_ = true;
      startup_error_ = quiesced.error();
      co_return quiesced;
    }
  }
  // A key held only in memory comes from a refused sign-in and has no stored session behind it, so
  // revoking it is all there is to do.
  if (cleanup_key_) co_return co_await clean_memory_key();

  credential_cleanup_pending_ = true;
  signed_in_ = false;
  // An update under way keeps everything stopped; otherwise the flag is cleared along with the
  // session.
  stopped_ = update_in_progress_;

  // A marker failure is held back until the sheets were asked to cancel and the connection is
  // closed. Only then does it end the sign-out, before the key is touched, because without the
  // marker a cut-short cleanup would go unnoticed at the next start.
  std::optional<std::string> marker_failure;
  if (const auto pending = sign_out_intent_->is_pending(); !pending) {
    marker_failure = pending.error();
  } else if (!*pending) {
    if (const auto marked = sign_out_intent_->mark_pending(); !marked) {
      marker_failure = marked.error();
    }
  }
  const util::Status cancelled = co_await exchange_->cancel_all_sheets();
  // Read after the cancellation, which may itself bring the rejection to light, and before
  // disconnecting can change the snapshot.
  const bool rejected = current_exchange().credential_error.has_value();
  co_await exchange_->disconnect();
  if (marker_failure) co_return util::fail(*marker_failure);

  // A key the exchange has rejected is recorded as revoked before the query below, whose answer
  // decides whether a request is sent.
  if (rejected) {
    credential_rejected_ = true;
    if (auto revoked = sign_out_intent_->mark_server_revoked(); !revoked) co_return revoked;
  }
  const auto revocation = sign_out_intent_->server_revocation_pending();
  if (!revocation) co_return util::fail(revocation.error());
  server_revocation_pending_ = *revocation;
  if (server_revocation_pending_) {
    auto stored = key_store_->load();
    if (!stored) co_return util::fail(stored.error());
    if (*stored) {
      // Only the loaded copy is given away. The stored key stays until the server has confirmed,
      // since a failed request could not be repeated without it.
      const auto revoked = co_await auth_->revoke(std::move(**stored));
      if (!revoked) {
        startup_error_ = revoked.error();
        co_return revoked;
      }
    }
    // Recorded before the deletion, so a retry after a failed deletion need not revoke again. An
    // empty store also counts as done.
    if (auto marked = sign_out_intent_->mark_server_revoked(); !marked) co_return marked;
    server_revocation_pending_ = false;
  }
  // The key goes before the marker. In the other order an interruption could leave a key without a
  // marker, and restore would sign in with it.
  if (auto deleted = key_store_->delete_(); !deleted) co_return deleted;
  if (auto cleared = sign_out_intent_->clear(); !cleared) co_return cleared;
  credential_cleanup_pending_ = false;
  if (make_) make_->clear_credential();
  startup_error_.reset();
  if (agent_control_) agent_control_->clear_history();
  // Comes after the reset above, which would wipe it. The sign-out still succeeds; with a rejected
  // key a failed cancellation gets no notice.
  if (!cancelled && !rejected) startup_error_ = std::string(kCancellationUnconfirmed);
  co_return util::Status{};
}

// Revokes the key left in memory by a refused sign-in, for finish_sign_in, sign_out and the timed
// retry. A failure keeps the key and sets the time of the next try.
boost::asio::awaitable<util::Status> Core::clean_memory_key() {
  if (!cleanup_key_) co_return util::Status{};
  credential_cleanup_pending_ = true;
  server_revocation_pending_ = true;
  // A provisional time for the duration of the request: with the old one already past, each
  // retry_cleanup_due call would start another request. The answer replaces or clears it.
  cleanup_due_ = clock_.now() + std::chrono::seconds(5);
  // The request gets a duplicate, so the original is still here for another try.
  const auto revoked = co_await auth_->revoke(cleanup_key_->duplicate());
  if (revoked) {
    cleanup_key_.reset();
    lifecycle_->set_warning(std::nullopt);
    cleanup_due_.reset();
    cleanup_failures_ = 0;
    credential_cleanup_pending_ = false;
    server_revocation_pending_ = false;
    startup_error_ = std::string(kUnusedKeyRevoked);
    co_return util::Status{};
  }
  const std::uint32_t failures = cleanup_failures_;
  cleanup_failures_ = failures + 1;
  // Doubles the wait in seconds: 0, 1, 2 earlier failures give 1, 2, 4, five give 32, and six or
  // more give 64, cut to 60. Capping the exponent also keeps the shift in range however long the
  // failures go on.
  const std::int64_t delay = std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(failures, 6), 60);
  cleanup_due_ = clock_.now() + std::chrono::seconds(delay);
  std::string sentence = cleanup_pending_sentence(*cleanup_key_);
  startup_error_ = sentence;
  co_return util::fail(std::move(sentence));
}

// Made to be called repeatedly: it does nothing before the due time and returns true once an
// attempt was made, whatever its result. That result can be dropped because clean_memory_key has
// already set the notice and the next time.
boost::asio::awaitable<bool> Core::retry_cleanup_due() {
  if (!cleanup_due_ || clock_.now() < *cleanup_due_) co_return false;
  const auto ignored = co_await clean_memory_key();
  (void)ignored;
  co_return true;
}

boost::asio::awaitable<void> Core::shutdown() {
  using namespace boost::asio::experimental::awaitable_operators;
  // Leaves the stored key and the sign-out marker alone, so the next start can restore the
  // session.
  invalidate_take();
  stopped_ = true;
  if (agent_control_) agent_control_->pause();
  // The operator finishes with whichever side completes first and cancels the other, so an
  // exchange that does not answer delays the exit by no more than the limit.
  const auto stopped = co_await (exchange_->cancel_all_sheets() || clock_.sleep_for(kShutdownStopLimit));
  (void)stopped;  // neither the answer nor a time-out changes what follows
  co_await exchange_->disconnect();
}

boost::asio::awaitable<util::Status> Core::stop() {
  if (!signed_in_) co_return util::fail(std::string(kSignInBeforeStop));
  // Set before anything is awaited and kept on failure, so a cancellation that was not confirmed
  // still leaves the application stopped.
  stopped_ = true;
  if (agent_control_) agent_control_->pause();
  // The answer is kept and not acted on yet, because Make must be quieted even when the
  // cancellation failed. If both fail, the Make error is the one reported.
  const util::Status cancelled = co_await exchange_->cancel_all_sheets();
  if (make_) {
    const util::Status quiesced = co_await make_->quiesce(*make_runtime_);
    if (!quiesced) {
      startup_error_ = quiesced.error();
      co_return quiesced;
    }
  }
  if (!cancelled) {
    startup_error_ = cancelled.error();
    co_return cancelled;
  }
  startup_error_.reset();
  co_return util::Status{};
}

boost::asio::awaitable<util::Status> Core::reconnect() {
  if (update_in_progress_) co_return util::fail(std::string(kUpdateInProgress));
  if (!ready()) co_return util::fail(std::string(kSignInBeforeReconnect));
  // Does not lift stopped_; that takes resume_guarded.
  co_return co_await exchange_->reconnect();
}

boost::asio::awaitable<void> Core::sync_exchange_state() {
  const exchange::ExchangeSnapshot market = current_exchange();
  // Stops quoting but by itself leaves the credential alone; the rest of the method runs only for
  // a credential error.
  if (market.manual_reconnect) {
    stopped_ = true;
    if (agent_control_) agent_control_->pause();
  }
  // The second test limits the cleanup to one run per rejection. The flag is set before the first
  // suspension below, so a call arriving meanwhile returns here, and a completed sign-in resets
  // it.
  if (!market.credential_error || credential_rejected_) co_return;
  const exchange::CredentialError kind = *market.credential_error;

  invalidate_take();
  credential_rejected_ = true;
  if (make_) make_->clear_credential();
  signed_in_ = false;
  stopped_ = true;
  credential_cleanup_pending_ = true;
  if (agent_control_) agent_control_->pause();
  // Marked before the deletion, so that restore can finish the cleanup if the application ends in
  // between.
  const auto marked = sign_out_intent_->mark_pending();  // a failure shows in the steps below
  (void)marked;
  co_await exchange_->disconnect();

  // The exchange has already revoked or refused the key: no revocation request is sent.
  util::Status cleaned = sign_out_intent_->mark_server_revoked();
  // Each step needs the one before it, and the first error is the one that reaches the notice. The
  // key is again deleted before the marker is cleared.
  if (cleaned) cleaned = key_store_->delete_();
  if (cleaned) cleaned = sign_out_intent_->clear();
  if (cleaned) credential_cleanup_pending_ = false;

  std::string notice(exchange::user_text(kind));
  // The cleanup flag is still set in this case, so begin_sign_in refuses until a sign-out
  // completes the work.
  if (!cleaned) notice += std::string(kCleanupJoin) + cleaned.error();
  startup_error_ = std::move(notice);
}

// ---- admissions and guarded operations ---------------------------------------------------------

util::Result<lane_b::take::Admission> Core::admit_take_inner(bool needs_connection,
                                                             bool skip_capability_check) {
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  const exchange::ExchangeSnapshot market = current_exchange();
  if (!ready() || market.credential_error) return util::fail("Sign in before using Take");
  const exchange::custom::Capabilities capability =
      market.custom->capability.value_or(exchange::custom::Capabilities{});
  if (!skip_capability_check && !(capability.available && capability.take_allowed)) {
    return util::fail("Custom requests are unavailable for this account");
  }
  // A stopped connection counts as reachable, as it does in make_transport.
  if (needs_connection && market.connection != exchange::ConnectionState::connected &&
      market.connection != exchange::ConnectionState::stopped) {
    return util::fail("Exchange unreachable. Reconnect before using Take.");
  }
  auto stored = stored_key();
  if (!stored) return util::fail(std::move(stored.error()));
  if (!account_id_) return util::fail("Account identity unavailable");
  // The key is read from the store afresh, so its account is compared with the session's before
  // the two are handed out together.
  if (stored->account_id != account_id_) return util::fail("Account changed. Sign in again.");
  // The checks above hold only for this moment; the subscription lets the holder notice a later
  // invalidation.
  return lane_b::take::Admission{capability, std::move(*stored), *account_id_, *market.take_assets,
                                 take_invalidation_.subscribe(), agent_control_};
}

util::Result<keychain::DeviceKey> Core::stored_key() {
  auto stored = key_store_->load();
  if (!stored) return util::fail(std::move(stored.error()));
  if (!*stored) return util::fail("Device credential unavailable");
  return std::move(**stored);
}

bool Core::key_matches(const keychain::DeviceKey& key, const exchange::ExchangeSnapshot& market) const {
  // Session, key and exchange must agree. Presence is tested first because two empty optionals
  // compare equal, and a missing account or key id would otherwise pass as a match.
  return account_id_ && key.account_id == account_id_ && key.key_id &&
         market.device_key_id == key.key_id;
}

util::Result<CompileBinding> Core::take_compile_binding() {
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  exchange::ExchangeSnapshot market = current_exchange();
  const auto& capability = market.custom->capability;
  if (!ready() || market.credential_error || !capability || !capability->available ||
      !capability->take_allowed) {
    return util::fail("Describe unavailable. Sign in to an authorized Take session.");
  }
  if (!account_id_) return util::fail("Take account unavailable");
  // capability refers into market, so it must not be used after this move. The recorded number
  // lets the caller tell later whether the session has changed.
  return CompileBinding{*account_id_, *take_invalidation_.borrow(), std::move(market)};
}

util::Result<exchange_maker_risk::Admission> Core::admit_exchange_risk(bool write) {
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  const exchange::ExchangeSnapshot market = current_exchange();
  if (!ready() || market.credential_error || market.connection_healthy != true) {
    return util::fail("Exchange limits connection unavailable");
  }
  const auto& capability = market.exchange_maker_risk_capability;
  // Reads need only `read_allowed`; changes need the whole capability and a confirmed key.
  if (!capability || !capability->read_allowed ||
      (write && !(capability->write_allowed && capability->available && market.key_confirmed))) {
    return util::fail("Exchange limits not available yet");
  }
  auto key = stored_key();
  if (!key) return util::fail(std::move(key.error()));
  if (!account_id_) return util::fail("Account unavailable");
  if (!key_matches(*key, market)) return util::fail("Account changed. Review exchange limits again.");
  return exchange_maker_risk::Admission{std::move(*key), *account_id_, take_invalidation_.subscribe(),
                                        capability->available, capability->read_allowed,
                                        capability->write_allowed};
}

util::Result<maker_loss::Identity> Core::loss_identity() {
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  const exchange::ExchangeSnapshot market = current_exchange();
  if (!ready() || market.credential_error) return util::fail("Device session unavailable");
  auto key = stored_key();
  if (!key) return util::fail(std::move(key.error()));
  // The account alone is not enough: the exchange must have confirmed the key and report the same
  // device key id as the stored one.
  if (!market.key_confirmed || !key_matches(*key, market)) return util::fail("Device account changed");
  // Nothing is awaited between the checks and this line, so the subscription and the number beside
  // it belong to the session just checked.
  return maker_loss::Identity{std::move(*key), take_invalidation_.subscribe(),
                              *take_invalidation_.borrow()};
}

util::Result<lane_b::make::transport::Bearer> Core::make_transport(
    std::shared_ptr<exchange::custom::gateway::Gateway> gateway) {
  constexpr std::string_view kUnavailable = "Custom quoting is unavailable for this sign-in";
  if (update_in_progress_) return util::fail(std::string(kUpdateInProgress));
  const exchange::ExchangeSnapshot market = current_exchange();
  const auto& capability = market.custom->capability;
  const bool reachable = market.connection == exchange::ConnectionState::connected ||
                         market.connection == exchange::ConnectionState::stopped;
  if (!ready() || market.credential_error || !capability || !capability->available ||
      !capability->make_allowed || !reachable) {
    return util::fail(std::string(kUnavailable));
  }
  auto key = stored_key();
  if (!key) return util::fail(std::move(key.error()));
  if (!market.key_confirmed || !key_matches(*key, market)) return util::fail("Make account changed");
  // Gateway and key pass into the bearer, and a refusal to create it is reported with the same
  // sentence as a missing capability.
  auto bearer = lane_b::make::transport::Bearer::create(std::move(gateway), std::move(*key),
                                                         take_invalidation_.subscribe());
  if (!bearer) return util::fail(std::string(kUnavailable));
  return std::move(*bearer);
}

boost::asio::awaitable<util::Status> Core::resume_guarded(std::optional<std::uint64_t> expected_epoch) {
  // Resumes in the order exchange, this object, agent, then Make or the pool, ending at the first
  // refusal. Earlier steps are not undone: if Make refuses at the end, the exchange stays resumed
  // and stopped_ stays false.
  if (update_in_progress_) co_return util::fail(std::string(kUpdateInProgress));
  if (make_ && make_->withdrawal_pending()) co_return util::fail("Quotes may still be live: Retry withdraw.");
  if (!ready()) co_return util::fail("Sign in before resuming");
  if (auto resumed = co_await exchange_->resume(); !resumed) co_return resumed;
  stopped_ = false;
  startup_error_.reset();

  // Then the agent, and after it the Make lane or, without one, the pricing pool alone.
  if (!agent_control_) co_return util::Status{};
  agent_control_->change([](agent::Settings& settings) { settings.paused = false; });
  if (!make_) {
    const exchange::ExchangeSnapshot market = current_exchange();
    const auto& capability = market.custom->capability;
    // Without a Make lane the state is judged here, from a snapshot read after the awaited resume,
    // so it reflects what the resume changed.
    const bool reconciled = market.connection == exchange::ConnectionState::connected &&
                            !market.custom->reconciliation_pending && capability && capability->available &&
                            capability->make_allowed;
    if (const auto& pool = agent_control_->pool()) (void)pool->resume_after_reconciliation(reconciled);
    co_return util::Status{};
  }
  if (!account_id_) co_return util::Status{};
  co_return co_await make_->resume_explicit(expected_epoch, current_exchange(), *account_id_, agent_control_);
}

boost::asio::awaitable<util::Status> Core::set_quote_assets(std::vector<std::string> names) {
  // Checked before anything changes: one malformed name refuses the whole list, not just that
  // name.
  if (!std::all_of(names.begin(), names.end(), valid_quote_asset)) {
    co_return util::fail("Unknown quote asset");
  }
  const exchange::ExchangeSnapshot market = current_exchange();
  if (agent_control_) {
    // The agent gets the current catalog before the names are imported, and a failed import
    // returns with quote_assets_ still unchanged.
    agent_control_->update_catalog(listed_symbols(market));
    if (auto imported = import_workflow_assets(names); !imported) co_return imported;
  }
  std::vector<std::string> chosen;
  // Unlisted names are left out without an error, and the caller's order is kept.
  for (const auto& name : names) {
    if (market.is_listed(name)) chosen.push_back(name);
  }
  // With an agent, only the assets its hard limits allow.
  if (agent_control_) {
    const std::vector<std::string> allowed = workflow_allowed_assets();
    std::erase_if(chosen, [&](const std::string& name) {
      return std::ranges::find(allowed, name) == allowed.end();
    });
    agent_control_->sync_workflow_assets();
  }
  // The full request is remembered while only the filtered list is sent: for BTC and ETH with only
  // BTC listed, both are kept and the client gets BTC.
  quote_assets_ = std::move(names);
  if (signed_in_ && market.catalog_assets) {
    if (auto sent = co_await exchange_->set_quote_assets(chosen); !sent) co_return sent;
    // Recorded once the client has accepted it, so that follow_agent does not send an equal list
    // again. Without a session or catalog the choice is only remembered.
    applied_quote_assets_ = std::move(chosen);
  }
  co_return util::Status{};
}

}  // namespace core
