// Capacity sync: the session's reads of the exchange's maker settings, at most one per window and
// key, each within 3 seconds, compared with the local cap, the catalog cap and an unresolved
// capacity change of the journal.

#include "lane_b/make/capacity_sync.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <variant>

#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {

namespace capacity_sync_detail {

namespace asio = boost::asio;
using types::ErrorCode;
using types::MakeError;
using Answer = std::expected<std::optional<capacity_sync::Reading>, MakeError>;
using exchange::custom::gateway::maker::MakerError;
using exchange::custom::gateway::settings::MakerSettings;

constexpr auto kReadDeadline = std::chrono::seconds(3);
// Shortest pause after a failed read; it applies even to callers that ask for a max_age of 0.
constexpr auto kFailedWindow = std::chrono::seconds(5);
constexpr std::uint64_t kDefaultLocalCap = 10;

Answer refuse() { return std::unexpected(MakeError(ErrorCode::unavailable, types::sentence::kUnavailable)); }

// The maker settings, or `unavailable` once `deadline` passes first.
asio::awaitable<transport::Result<MakerSettings>> settings_within(
    std::shared_ptr<transport::Transport> transport, util::async::Clock& clock,
    util::async::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and the other is cancelled; index 0 means the exchange's answer
  // arrived in time.
  auto raced = co_await (transport->maker_settings() || clock.sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
}

}  // namespace capacity_sync_detail

boost::asio::awaitable<std::expected<std::optional<capacity_sync::Reading>, types::MakeError>>
Session::refresh_capacity(util::async::Runtime& runtime, std::chrono::milliseconds max_age,
                          const Facts& facts) const {
  using namespace capacity_sync_detail;
  // Without a gateway or a catalog cap there is nothing to compare, which is a success without a
  // reading, not an error. The whole state is reset, so a former key, window or local_only mark
  // does not survive.
  if (!shared_->gateway || !facts.capabilities || !facts.capabilities->max_live_quotes_cap) {
    const std::lock_guard lock(shared_->runtime_mutex);
    shared_->runtime.capacity = capacity_sync::State{};
    co_return Answer{std::nullopt};
  }
  auto transport = capacity_wire(facts);
  if (!transport) co_return refuse();
  co_return co_await read_capacity(runtime, facts, std::move(transport), max_age);
}

// Null means that no bearer for this account and flavor is held. The mutex covers only the check
// and the building of the transport; callers await the exchange after it is released.
std::shared_ptr<transport::Transport> Session::capacity_wire(const Facts& facts) const {
  const std::lock_guard lock(shared_->wire_mutex);
  const auto& wire = shared_->wire;
  if (!wire || !wire->bearer || wire->bearer->account() != facts.account_id ||
      wire->flavor != facts.flavor) {
    return nullptr;
  }
  return std::make_shared<transport::Bearer>(transport::Bearer::recovery(*wire->bearer));
}

boost::asio::awaitable<std::map<std::string, std::string>> Session::capacity_publications(
    const Facts& facts) const {
  auto guard = co_await shared_->bound_lock.lock();
  const auto& bound = shared_->bound;
  if (!bound || bound->account_id != facts.account_id || bound->flavor != facts.flavor) {
    co_return std::map<std::string, std::string>{};
  }
  const auto pairs = capacity::publication_ids(bound->saved.inbox);
  co_return std::map<std::string, std::string>(pairs.begin(), pairs.end());
}

// Holding capacity_lock to the end makes reads run one at a time, so a caller that waited can find
// the window just filled. sync_capacity releases that lock before calling here. The runtime mutex
// is an ordinary one and is held only in stretches without a co_await.
boost::asio::awaitable<std::expected<std::optional<capacity_sync::Reading>, types::MakeError>>
Session::read_capacity(util::async::Runtime& runtime, const Facts& facts,
                       std::shared_ptr<transport::Transport> transport,
                       std::chrono::milliseconds max_age) const {
  using namespace capacity_sync_detail;
  SessionShared& shared = *shared_;
  util::async::Clock& clock = *shared.monotonic;
  auto capacity_guard = co_await shared.capacity_lock.lock();

  if (!transport || !transport->current()) co_return refuse();
  if (transport->account() != facts.account_id || !facts.capabilities ||
      !facts.capabilities->max_live_quotes_cap) {
    co_return refuse();
  }
  const std::uint64_t cap = *facts.capabilities->max_live_quotes_cap;

  {
    const std::lock_guard lock(shared.runtime_mutex);
    capacity_sync::State& state = shared.runtime.capacity;
    const auto& observed = shared.runtime.observed_binding;
    capacity_sync::Key key{facts.account_id, transport->key_id(), cap,
                           observed ? observed->connection_generation : 0};
    // A change of account, device key, catalog cap or connection generation makes the old reading
    // meaningless. Dropping the whole state also clears local_only and read_at, so the new key
    // gets its own read.
    if (state.key != key) {
      state = capacity_sync::State{};
      state.key = std::move(key);
    } else if (state.local_only) {
      co_return Answer{std::nullopt};
    }
    if (state.read_at) {
      auto window = std::chrono::duration_cast<util::async::Clock::duration>(max_age);
      // Example: after a failure at 10 s, a call with max_age 0 at 12 s is refused, since 2 < 5;
      // at 15 s it reads again. Otherwise a max_age of 0 never finds the window open.
      // sync_capacity clears read_at after its write, so its closing read is not held back.
      if (state.status == "unavailable") window = std::max(window, util::async::Clock::duration(kFailedWindow));
      if (clock.now() - *state.read_at < window) {
        if (state.status == "unavailable") co_return refuse();
        if (state.server) co_return Answer{state.server};
        co_return Answer{std::nullopt};
      }
    }
    if (state.reads != std::numeric_limits<std::uint64_t>::max()) ++state.reads;
  }

  // Collected before the request leaves, so the map kept beside the exchange's count names no
  // quote that entered the inbox while the read was under way.
  auto publications = co_await capacity_publications(facts);
  const auto deadline = clock.now() + kReadDeadline;
  auto read = co_await settings_within(transport, clock, deadline);
  // The binding was lost during the wait: the answer is dropped and no window is started for it.
  if (!transport->current()) co_return refuse();

  std::uint64_t local_cap = kDefaultLocalCap;
  {
    // Looked up after the answer, so a limit changed during the read is the one compared. The
    // default stands when no store is bound for this account and flavor.
    auto guard = co_await shared.bound_lock.lock();
    const auto& bound = shared.bound;
    if (bound && bound->account_id == facts.account_id && bound->flavor == facts.flavor) {
      local_cap = bound->saved.settings.limits.max_live_quotes;
    }
  }

  auto controller = this->controller(runtime, facts);
  if (!controller) co_return std::unexpected(std::move(controller.error()));
  std::optional<std::uint64_t> pending_limit;
  bool same_key = false;
  {
    // The journal lock is taken while capacity_lock is held, the same order as in sync_capacity;
    // reversing it in one place could deadlock the two.
    auto locked = co_await (*controller)->lock_journal();
    const auto& update = locked.journal.content().settings_update;
    if (update && update->pending()) {
      pending_limit = update->request.max_live_quotes;
      same_key = update->key_id == transport->key_id();
    }
  }
  if (!transport->current()) co_return refuse();

  const std::lock_guard lock(shared.runtime_mutex);
  capacity_sync::State& state = shared.runtime.capacity;
  // Stamped before the answer is judged, so failures start a window too.
  state.read_at = clock.now();
  if (!read) {
    if (read.error().kind == MakerError::Kind::unsupportedEndpoint) {
      state.local_only = true;
      state.server.reset();
      state.status = "localOnly";
      co_return Answer{std::nullopt};
    }
    // An earlier good reading stays in state.server, but the status makes calls within the window
    // refuse instead of returning it.
    state.status = "unavailable";
    co_return refuse();
  }
  // A cap above the catalog's, such as 60 against 50, is treated as an unusable answer.
  if (read->max_live_quotes > cap) {
    state.status = "unavailable";
    co_return refuse();
  }
  const capacity_sync::Reading reading{read->max_live_quotes, read->current_live_quotes};
  state.pending_limit = pending_limit;
  state.server = reading;
  if (pending_limit) {
    // A pending change outranks the comparison: even an equal cap is not called synced until the
    // journal entry is settled.
    state.status = same_key ? "unconfirmed" : "credentialChanged";
  } else {
    // The local cap is clipped first: with 20 locally and a catalog cap of 15, an exchange value
    // of 15 is in step.
    state.status = reading.max_live_quotes == std::min(local_cap, cap) ? "synced" : "notSynced";
  }
  state.publications = std::move(publications);
  co_return Answer{reading};
}

}  // namespace lane_b::make
