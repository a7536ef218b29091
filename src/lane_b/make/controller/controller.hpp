#pragma once

// The exchange action controller of one bound maker account: the one place through which the
// Make lane changes anything on the exchange. It owns the publication gate, the US-dollar limit
// book and the operation journal. The journal sits behind a one-permit asynchronous lock: every
// journal change and every send of a journaled mutation runs under it, and every mutation is
// written to the journal before it leaves and settled there from the exchange's answer. An entry
// whose outcome is not known ("inFlight" or "unknown") blocks new exposure until recovery has
// settled it with the exchange.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/rfq/limits/book.hpp"
#include "agent/rfq/limits/coherent/coherent.hpp"
#include "agent/rfq/limits/quote_risk.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "exchange/custom/ack.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "lane_b/make/journal.hpp"
#include "lane_b/make/lifecycle/gate.hpp"
#include "lane_b/make/recovery/snapshot.hpp"
#include "lane_b/make/transport/transport.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/quote.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"

namespace util::async {
class Runtime;
}

namespace agent::rfq::orchestration {
struct Pricing;
}

namespace lane_b::make::controller {

using types::MakeError;
using transport::Transport;

// The exchange's view of one RFQ and of the account's risk on which one admission rests.
struct FreshRead {
  // The risk snapshot with the maker's live quote on the RFQ, if any: a new quote replaces that
  // quote (its id and version) rather than adding one.
  agent::rfq::limits::coherent::CoherentRead coherent;
  std::int64_t server_now = 0;  // the exchange's time of the read, ms
};

// What one checked publication needs besides the transport.
struct Publication {
  // The user's approval of this request, when one was recorded.
  std::optional<agent::rfq::orchestration::RequestApproval> approval;
  // The RFQ's pricing context: scope, offer, Make limits and market.
  std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing;
  types::QuoteDraft draft;
  // The quote the user reviewed, with the risk figures shown, when there was a review.
  std::optional<types::QuoteReview> reviewed;
  types::HandlingMode mode = types::HandlingMode::approveRequests;
};

// Asked right before a publication's quote is written to the journal: false stops it there,
// unavailable and nothing journaled. From a true answer on, the publication is sending.
using Journaling = std::function<bool()>;

class Controller {
 public:
  // Opens the journal at `journal_path` (its error is returned) for the account, with a limit book
  // at the default 1,000 and 5,000 basis points and a fresh gate. Update ids are drawn from the
  // account's id counter on `runtime`'s blocking pool; elapsed time is read from `clock`.
  static std::expected<std::shared_ptr<Controller>, MakeError> create(
      util::async::Runtime& runtime, std::string account, std::filesystem::path journal_path,
      const util::async::Clock& clock = util::async::Clock::steady());

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& account() const { return account_; }
  lifecycle::Gate& gate() { return gate_; }
  agent::rfq::limits::Book& book() { return *book_; }

  // The journal under its lock, for as long as the guard lives.
  struct Locked {
    util::async::AsyncMutex::Guard guard;
    journal::Journal& journal;
  };
  boost::asio::awaitable<Locked> lock_journal();
  // The same without waiting: none while someone else holds the lock.
  std::optional<Locked> try_lock_journal();

  // The transport is of this account, has a key id and is still current: else accountChanged.
  std::expected<void, MakeError> bound(const Transport& transport) const;
  // `bound`, and publication enabled: else the paused refusal.
  std::expected<void, MakeError> active(const Transport& transport) const;

  // The exchange facts for one admission: the RFQ, the maker's risk snapshot and the RFQ again,
  // forming one coherent picture in which the RFQ is still open for quotes. A limit book kind on
  // failure: FreshReadUnavailable for a moved credential, a failed read or an expired snapshot;
  // InvalidExposure when the RFQ's offer is not `offer` or the request no longer takes quotes;
  // LiveQuoteLimit when the maker has no quote on it and `live_quote_cap` quotes live elsewhere.
  boost::asio::awaitable<std::expected<FreshRead, agent::rfq::limits::Error>> read(
      const Transport& transport, const exchange::custom::Offer& offer,
      std::uint64_t live_quote_cap) const;

  // Whether the draft may be quoted on the pricing's offer now; its risk figures when it may.
  // accountChanged, invalidInput, or unavailable when the market has no fresh frame.
  boost::asio::awaitable<std::expected<agent::rfq::limits::QuoteRisk, MakeError>> validate(
      const Transport& transport, const agent::rfq::orchestration::Pricing& pricing,
      const types::QuoteDraft& draft) const;

  // The risk figures a user reviews before approving a quote draft, under the journal lock from
  // start to end: unavailable while a journaled mutation is uncertain; accountChanged for another
  // credential; invalidInput when the draft fails the market check, its validity or its limits;
  // unavailable without a fresh frame; the limit book's refusal of a fresh coherent read. Sends
  // nothing and writes nothing.
  boost::asio::awaitable<std::expected<types::QuoteRiskReview, MakeError>> review(
      const Transport& transport, const agent::rfq::orchestration::Pricing& pricing,
      const types::QuoteDraft& draft);

  // Publishes one priced quote after every check (handling mode, uncertain entries, validity,
  // limits, a fresh coherent read, admission in the limit book, the reviewed risk), as a new
  // quote or as an update of the maker's live quote on the RFQ. The exchange's acknowledgment
  // comes back also when it refused the quote ("error"), the admission then undone; an answer
  // that proves nothing leaves the entry uncertain and the admission pending. Runs under the
  // gate's guard for `epoch` (the gate's epoch now when none is given): a latch abandons it where
  // it stands, and an epoch already moved refuses it before it starts.
  boost::asio::awaitable<std::expected<exchange::custom::Ack, MakeError>> publish(
      const Transport& transport, Publication publication, Journaling journaling = {},
      std::optional<std::uint64_t> epoch = std::nullopt);

  // Takes the maker's quote `quote_id` at `version` on the RFQ off the exchange, journaled before
  // it is sent, whether or not publication is enabled: accountChanged for another credential,
  // the journal's refusals, and the send's (unavailable when the outcome is unknown). The
  // exchange's acknowledgment comes back also when it refused the withdrawal ("error"), the entry
  // then settled "failed".
  boost::asio::awaitable<std::expected<exchange::custom::Ack, MakeError>> withdraw(
      const Transport& transport, std::string rfq_id, std::string quote_id, std::uint64_t version);

  // A new withdraw-all of every live quote of the account, journaled and sent.
  boost::asio::awaitable<std::expected<exchange::custom::maker::WithdrawAllAck, MakeError>>
  withdraw_all_latched(const Transport& transport);

  // Recovery. `drain` settles the uncertain entries it can with the exchange (true when it met an
  // uncertain quote submit or update, or an entry it must leave to a withdraw-all);
  // `withdraw_after_drain` resends the uncertain withdraw-all of this key, or sends a new one;
  // `quiesce` drains and withdraws until the exchange shows no live quote; `reconcile` ends with
  // a fresh exchange sync recorded in the gate. The last two run under the gate's guard.
  boost::asio::awaitable<std::expected<bool, MakeError>> drain(const Transport& transport);
  boost::asio::awaitable<std::expected<exchange::custom::maker::WithdrawAllAck, MakeError>>
  withdraw_after_drain(const Transport& transport);
  boost::asio::awaitable<std::expected<void, MakeError>> quiesce(const Transport& transport);
  boost::asio::awaitable<std::expected<recovery::Snapshot, MakeError>> reconcile(
      const Transport& transport, lifecycle::Binding binding);

 private:
  Controller(util::async::Runtime& runtime, std::string account, journal::Journal journal,
             std::unique_ptr<agent::rfq::limits::Book> book, const util::async::Clock& clock);

  boost::asio::awaitable<std::expected<void, MakeError>> quiesce_inner(const Transport& transport);
  boost::asio::awaitable<std::expected<recovery::Snapshot, MakeError>> reconcile_inner(
      const Transport& transport, lifecycle::Binding binding);
  boost::asio::awaitable<std::expected<bool, MakeError>> uncertain_withdraw_all();
  boost::asio::awaitable<std::expected<exchange::custom::Ack, MakeError>> publish_inner(
      const Transport& transport, Publication publication, Journaling journaling);

  util::async::Runtime& runtime_;
  const util::async::Clock& clock_;
  std::string account_;
  std::unique_ptr<agent::rfq::limits::Book> book_;
  lifecycle::Gate gate_;
  util::async::AsyncMutex journal_lock_;
  journal::Journal journal_;
};

// Sends one journaled maker mutation (subscription, quote submit, update or withdrawal) whose
// entry with `update_id` the caller has inserted, holding the journal lock, and settles the entry
// from the answer: "confirmed" or, for an "error" acknowledgment, "failed" (both with the
// acknowledgment as receipt, which is returned); "failed" with liveQuoteLimit for the exchange's
// live-quote limit; "failed" with the refusal as receipt and staleRevision for a 409 or 422
// refusal that proves the mutation did not take effect (the same rules as for a resent one);
// "unknown" with unavailable for everything that proves nothing. Sending the same command again
// under the same update id is a resend: the exchange answers it as it answered the first.
// `passing`, when given, tells whether an "unknown" outcome came from no answer or a passing
// refusal (a rate limit, a server failure), which a resend may settle.
boost::asio::awaitable<std::expected<exchange::custom::Ack, MakeError>> send(
    journal::Journal& journal, const Transport& transport, exchange::custom::gateway::Command command,
    std::uint64_t update_id, bool* passing = nullptr);

// The same for a withdraw-all: "confirmed" only for an acknowledgment of this update id, else
// "unknown". Once confirmed, every uncertain entry of the account sent under another device key
// is settled "failed" with this acknowledgment: a replaced key sends nothing more, and no quote it
// placed can still be live.
boost::asio::awaitable<std::expected<exchange::custom::maker::WithdrawAllAck, MakeError>>
send_withdraw_all(journal::Journal& journal, const Transport& transport,
                  exchange::custom::gateway::Command command, std::uint64_t update_id);

}  // namespace lane_b::make::controller
