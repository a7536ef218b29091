/*
 * Keeps the Take state tied to one account and its file, and holds the checks the exchange actions
 * share. bind loads the file into a fresh state, and persist writes it back, trimming old request
 * ids when it grows too large. The clock that a refresh stores feeds server_now, which live uses
 * to judge a quote. Except for cancel_compile, which takes the mutex itself, the methods that
 * touch the state expect the caller to hold it.
 */
#include "lane_b/take/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "exchange/protocol/next_id.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/ids.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"
#include "util/text/utf8.hpp"

namespace lane_b::take {

namespace asio = boost::asio;
namespace custom = exchange::custom;
namespace gateway = exchange::custom::gateway;
using custom::RequestStatus;
using custom::RfqStatus;

// ---- small operations ---------------------------------------------------------------------------

util::Result<std::string> id() {
  auto made = util::ids::local_id();
  if (!made) return util::fail("Could not create request identity");
  return made;
}

std::string ack_error(const custom::Ack& ack) {
  return "Exchange declined this action: " + (ack.error ? ack.error->rule : std::string("unavailable"));
}

Session::Session(std::filesystem::path folder, std::shared_ptr<gateway::Gateway> gateway,
                 const util::async::Clock& clock)
    : folder_(std::move(folder)), gateway_(std::move(gateway)), clock_(clock) {}

util::Result<std::shared_ptr<Session>> Session::create(std::string_view base_url,
                                                       std::filesystem::path folder,
                                                       gateway::GatewayOptions options) {
  // Taken before options is moved away. The session keeps this reference, so the clock must be set
  // and must outlive it.
  const util::async::Clock& clock = *options.clock;
  auto made = gateway::Gateway::make(base_url, std::move(options));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_shared<Session>(std::move(folder), std::move(*made), clock);
}

std::filesystem::path Session::file_of(std::string_view account_id) const {
  // The hash gives a file name of fixed length, free of path characters, whatever the account id
  // contains.
  return folder_ / (util::sha256::hex(account_id) + ".json");
}

namespace {

void cancel_held(State& state) {
  // The state lets go of the context before cancel runs, so a second call finds nothing to cancel.
  if (auto held = std::exchange(state.compile, nullptr)) held->cancel();
}

bool is_fresh(const State::ServerClock& clock, State::Instant now) {
  return now - clock.at <= std::chrono::seconds(30);
}

}  // namespace

std::optional<std::int64_t> Session::server_now(const State& state) const {
  if (!state.clock) return std::nullopt;
  const auto now = clock_.now();
  if (!is_fresh(*state.clock, now)) return std::nullopt;
  // With as_of at 1,000,000 and 12 s elapsed this gives 1,012,000. Exactly 30 s still counts as
  // fresh; beyond that there is no time at all.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.clock->at);
  return state.clock->as_of + elapsed.count();
}

util::Status Session::bind(State& state, const Admission& admission) {
  const std::uint64_t generation = *admission.take_invalidation.borrow();
  if (state.identity && *state.identity == admission.account_id && state.generation == generation) {
    return {};
  }
  // The running compile belongs to the old binding, so it is cancelled even if loading then fails.
  // The rest of the old state survives a failure, and the next action tries again.
  cancel_held(state);

  // Only a file that does not exist is an empty state: any other failure to read it could hide
  // pending accepts or a pending creation, which the next save would then overwrite.
  Saved loaded;
  // Asking for one byte over the limit tells a full file from an oversized one: 65,536 bytes pass,
  // 65,537 are refused.
  auto read = util::fs::read_at_most(file_of(admission.account_id), kMaxSavedBytes + 1,
                                     "the saved Take state");
  if (!read) return util::fail("Saved Take state unavailable");
  if (*read) {
    if ((*read)->size() > kMaxSavedBytes) return util::fail("Saved Take state too large");
    auto decoded = util::json::decode_text<Saved>(**read);
    if (!decoded) return util::fail("Saved Take state is invalid");
    loaded = std::move(*decoded);
  }
  auto draft_id = id();
  if (!draft_id) return std::unexpected(std::move(draft_id.error()));

  State fresh;
  fresh.identity = admission.account_id;
  fresh.generation = generation;
  fresh.draft_id = std::move(*draft_id);
  fresh.draft_revision = 1;
  fresh.saved = std::move(loaded);
  // Replaced whole, so no preview, confirmation, snapshot or clock of the previous binding carries
  // over.
  state = std::move(fresh);
  return {};
}

util::Status Session::persist(std::string_view identity, Saved& saved,
                              const std::map<std::string, RfqStatus>& known) {
  std::string text;
  try {
    text = util::json::to_text(saved);
  } catch (const std::exception&) {
    return util::fail("Could not encode Take state");
  }
  // Too large: drop the oldest ids that nothing depends on any more, keeping the order (the
  // newest stays last).
  const auto droppable = [&](const std::string& rfq_id) {
    if (saved.pending_accepts.contains(rfq_id)) return false;
    const auto status = known.find(rfq_id);
    return status == known.end() || (status->second.status != RequestStatus::open &&
                                      status->second.status != RequestStatus::accepted);
  };
  // Each pass drops at least one id or fails, so the loop ends; the text is encoded again because
  // the sizes below are only estimates.
  while (text.size() > kMaxSavedBytes) {
    std::size_t excess = text.size() - kMaxSavedBytes;
    std::vector<std::string> kept;
    bool dropped = false;
    for (std::string& rfq_id : saved.request_ids) {
      if (excess > 0 && droppable(rfq_id)) {
        // A 32-character id needing no escapes counts 32 + 2 quotes + 1 comma = 35 bytes, so an
        // excess of 100 drops three: 65, 30, 0.
        const std::size_t size = util::json::to_text(rfq_id).size() + 1;  // with its comma
        excess = size >= excess ? 0 : excess - size;
        dropped = true;
        continue;
      }
      kept.push_back(std::move(rfq_id));
    }
    saved.request_ids = std::move(kept);
    if (!dropped) return util::fail("Saved Take state too large");
    text = util::json::to_text(saved);
  }

  std::error_code made;
  std::filesystem::create_directories(folder_, made);
  if (made) return util::fail("Could not save Take state");
  if (!util::fs::atomic_write(folder_ / (util::sha256::hex(identity) + ".json"), text,
                              "the saved Take state")) {
    return util::fail("Could not save Take state");
  }
  return {};
}

util::Status Session::persist_state(State& state) {
  return persist(*state.identity, state.saved, state.requests);
}

util::Status Session::draft_valid(const Draft& draft) {
  // Text whose code points cannot be counted passes as 0 here and is left to the encoding below.
  if (util::text::code_point_count(draft.description).value_or(0) > kMaxDescription) {
    return util::fail("Draft is too large");
  }
  std::string text;
  try {
    text = util::json::to_text(draft);
  } catch (const std::exception&) {
    return util::fail("Invalid draft");
  }
  if (text.size() > kMaxDraftBytes) return util::fail("Draft is too large");
  return {};
}

util::Status Session::save_draft(State& state, Draft draft, std::string_view identity) {
  if (auto valid = draft_valid(draft); !valid) return valid;
  // Compared before the new draft is stored; saving an unchanged draft keeps the compile and the
  // revision.
  if (!state.saved.draft || *state.saved.draft != draft) {
    cancel_held(state);
    if (state.draft_revision == std::numeric_limits<std::uint64_t>::max()) {
      return util::fail("Draft revision exhausted");
    }
    ++state.draft_revision;
  }
  state.saved.draft = std::move(draft);
  // The draft is already in the state here, so a failed write leaves it in memory only.
  return persist(identity, state.saved, state.requests);
}

util::Status Session::live(const State& state, const RfqStatus& request,
                           const custom::Quote& quote) const {
  const auto now = server_now(state);
  if (!now) return util::fail("Time unavailable. Refresh My requests.");
  // Both deadlines are exclusive: a quote whose valid_until equals the current time is already
  // gone.
  if (request.status != RequestStatus::open || quote.status != custom::QuoteStatus::live ||
      *now >= request.window_ends_at || *now >= quote.valid_until) {
    return util::fail("This quote is no longer available. Refresh My requests.");
  }
  if (state.saved.pending_accepts.contains(request.rfq_id)) {
    return util::fail("Accept pending. Check this request\u2019s exchange status before trying again.");
  }
  return {};
}

gateway::Rfq Session::rfq(const Draft& draft, std::string client_id) {
  // Each call takes a new update id, so a preview and the create that follows never share one.
  return gateway::Rfq{exchange::protocol::take_id(), std::move(client_id), "compete",
                      draft.structure,               draft.side,           draft.quote_window_s,
                      draft.limit_premium_usd};
}

asio::awaitable<void> Session::cancel_compile() {
  // Waits its turn behind a running action, including that action's calls to the exchange.
  auto held = co_await cell_->mutex.lock();
  cancel_held(cell_->state);
}

}  // namespace lane_b::take
