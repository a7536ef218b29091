#pragma once

// The Take lane of the signed-in account: one session per process, holding the taker's draft, the
// requests the user created and follows, the quote about to be accepted and the accepts sent, with
// the durable part in one JSON file per account under the Take folder. Every action binds the
// state to the account the core admitted first; a new account or an invalidation by the core
// makes the next action start over from the account's file. The state's one asynchronous mutex
// is held for a whole action, across its requests to the exchange; nothing is ever sent twice on
// its own: an outcome the lane cannot know stays marked, in the file, until the exchange shows it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/gateway/gateway.hpp"
#include "exchange/custom/preview.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "lane_b/compile/context.hpp"
#include "lane_b/take/admission.hpp"
#include "lane_b/take/confirmation.hpp"
#include "lane_b/take/draft.hpp"
#include "lane_b/take/input.hpp"
#include "lane_b/take/saved.hpp"
#include "lane_b/take/view.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace core {
struct LockedCore;
}  // namespace core

namespace lane_b::take {

inline constexpr std::size_t kMaxSavedBytes = 65'536;
inline constexpr std::size_t kMaxDraftBytes = 32'768;
inline constexpr std::size_t kMaxDescription = 1'000;

// The Take state of the bound account. Only `saved` reaches the disk.
struct State {
  using Instant = util::async::Clock::time_point;

  struct Previewed {
    Draft draft;
    exchange::custom::Preview preview;
    Instant at;  // when the answer arrived
  };
  struct ServerClock {
    std::int64_t as_of = 0;  // the exchange's time, Unix milliseconds
    Instant at;              // when it was read
  };

  std::optional<std::string> identity;
  std::uint64_t generation = 0;
  std::string draft_id;
  std::uint64_t draft_revision = 0;
  Saved saved;
  std::optional<Confirmation> confirmation;
  std::optional<Previewed> preview;
  std::map<std::string, exchange::custom::RfqStatus> requests;
  std::set<std::string> queued_accepts;
  std::optional<std::string> next_cursor;
  std::optional<ServerClock> clock;
  std::optional<Instant> next_describe;
  std::shared_ptr<compile::Context> compile;
};

// The state with the mutex that guards it. A compile validator keeps only a weak handle to it.
struct StateCell {
  util::async::AsyncMutex mutex;
  State state;
};

class Session {
 public:
  // Builds the gateway for the exchange HTTP base URL (its sentence when it cannot) and an empty,
  // unbound state; touches no file. `options.clock` is the monotonic time of the lane and of the
  // gateway's throttles.
  static util::Result<std::shared_ptr<Session>> create(
      std::string_view base_url, std::filesystem::path folder,
      exchange::custom::gateway::GatewayOptions options = {});

  // One action of "take_action" with its admission. The agent describe runs here: it saves the
  // draft, starts the agent compile through the admission's agent controller and waits for it
  // without holding the state, then answers the "load" view with the candidate ("described") or
  // "intent_unavailable" ("describe_error"). Every other action goes to `run`.
  boost::asio::awaitable<util::Result<View>> execute(std::weak_ptr<core::LockedCore> core, Input input,
                                                     const Admission& admission);

  // Every action but the agent describe, against the exchange and the state; the whole view, or
  // one sentence for the page.
  boost::asio::awaitable<util::Result<View>> run(Input input, const Admission& admission);

  // Reads one request's owner snapshot and merges it into the state (not persisted).
  boost::asio::awaitable<util::Result<exchange::custom::RfqStatus>> request(
      State& state, std::string rfq_id, const Admission& admission);

  // With the state's mutex held: binds the state to the admitted account (a no-op while the
  // account and the take-invalidation generation are those bound).
  util::Status bind(State& state, const Admission& admission);
  // Writes the account's file whole. When the state would not fit, the oldest request ids that
  // have no pending accept and whose last known status (in `known`) is not "open" or "accepted"
  // are dropped from `saved` first.
  util::Status persist(std::string_view identity, Saved& saved,
                       const std::map<std::string, exchange::custom::RfqStatus>& known);
  // Checks, stores and persists a draft; a changed draft cancels the running compile and counts
  // one more draft revision.
  util::Status save_draft(State& state, Draft draft, std::string_view identity);
  static util::Status draft_valid(const Draft& draft);
  // Whether the quote of the request can still be accepted now.
  util::Status live(const State& state, const exchange::custom::RfqStatus& request,
                    const exchange::custom::Quote& quote) const;
  // The create payload of the draft, with a new update id.
  static exchange::custom::gateway::Rfq rfq(const Draft& draft, std::string client_id);

  // The exchange's time now when the state's clock is fresh (read at most 30 s ago).
  std::optional<std::int64_t> server_now(const State& state) const;

  // Cancels the compile the state holds, if any, under the state's mutex.
  boost::asio::awaitable<void> cancel_compile();

  // The state and its mutex, for the command layer and tests; hold the mutex to touch the state.
  util::async::AsyncMutex& mutex() { return cell_->mutex; }
  State& state() { return cell_->state; }
  std::weak_ptr<StateCell> cell() const { return cell_; }
  const std::shared_ptr<exchange::custom::gateway::Gateway>& gateway() const { return gateway_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The saved file of an account.
  std::filesystem::path file_of(std::string_view account_id) const;

  Session(std::filesystem::path folder, std::shared_ptr<exchange::custom::gateway::Gateway> gateway,
          const util::async::Clock& clock);

 private:
  struct Produced;  // what one action adds to the view (session.cpp)

  boost::asio::awaitable<util::Status> act(State& state, Input input, const Admission& admission,
                                           Produced& out);
  boost::asio::awaitable<util::Status> preview(State& state, Draft draft, const Admission& admission,
                                               Produced& out);
  boost::asio::awaitable<util::Status> create(State& state, Draft draft, const Admission& admission,
                                              Produced& out);
  boost::asio::awaitable<util::Status> refresh(State& state, std::optional<std::string> cursor,
                                               const Admission& admission);
  boost::asio::awaitable<util::Status> prepare_accept(State& state, action::PrepareAccept input,
                                                      const Admission& admission, Produced& out);
  boost::asio::awaitable<util::Status> accept(State& state, std::string token,
                                              const Admission& admission, Produced& out);
  boost::asio::awaitable<util::Status> cancel(State& state, std::string rfq_id,
                                              const Admission& admission, Produced& out);
  View view(const State& state, const Admission& admission, Produced produced) const;
  util::Status persist_state(State& state);

  std::filesystem::path folder_;
  std::shared_ptr<exchange::custom::gateway::Gateway> gateway_;
  const util::async::Clock& clock_;
  std::shared_ptr<StateCell> cell_ = std::make_shared<StateCell>();
};

// A new identifier: 16 random bytes as 32 lower-case hexadecimal characters, or "Could not create
// request identity".
util::Result<std::string> id();

// "Exchange declined this action: " and the rule of the acknowledgment's error, or "unavailable".
std::string ack_error(const exchange::custom::Ack& ack);

}  // namespace lane_b::take
