#pragma once

// Where a pricing run of one RFQ hands its quote to the Make lane: one sink per pricing job. A
// submitted quote must still belong to the job's scope; it is checked twice against fresh market
// facts (a short validity widened in between), must have the request approval its handling mode
// asks for, and only one submission ever gets through. In approveQuotes mode the quote is staged
// with its risk review for the user's approval; otherwise it is published, or recorded as it
// stands when the exchange already carries exactly this live quote. The pricing run sees only
// pricing codes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/rfq/orchestration/interfaces.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "exchange/custom/maker/quotes_page.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/types/quote.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/async/task.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make::quote_sink {

// A sink's way into the session's bound store.
class Drafts {
 public:
  // For the account and flavour of the facts a job starts with; the refresh flag clear.
  Drafts(Session session, std::string account_id, types::Flavor flavor);

  // Set when the job refreshes a staged quote: staging then keeps the earlier review.
  bool refresh = false;

  // Stages `draft` in the scope's item, awaiting the user's approval, with a new review of `risk`
  // unless refreshing; the store is changed on a copy that replaces it once written. unavailable
  // for no credential, another account or flavour, a corrupt store, another configuration
  // revision or request token, a missing item, a mode other than approveQuotes, a pending choice,
  // or an item declined, closed or restored; storageUnavailable without random bytes; the
  // counter's or the save's error.
  boost::asio::awaitable<std::expected<void, types::MakeError>> stage(
      util::async::Runtime& runtime, const agent::rfq::orchestration::Scope& scope, types::QuoteDraft draft,
      types::QuoteRiskReview risk);

  // Records `quote` as the scope's item's live quote, whatever the item's status. unavailable for
  // no credential, another account, another configuration revision, a missing item or another
  // request token. The item changes in memory at once, as the quote is on the exchange: a failed
  // counter or save leaves it changed there (with the new revision) for the next save to write.
  boost::asio::awaitable<std::expected<void, types::MakeError>> record_quote(
      util::async::Runtime& runtime, const agent::rfq::orchestration::Scope& scope, types::MakeQuote quote);

 private:
  // The store path and the next counter value as the store's revision.
  boost::asio::awaitable<std::expected<std::uint64_t, types::MakeError>> next_revision(
      util::async::Runtime& runtime) const;
  // Whether the lane holds a credential.
  bool credential_bound() const;

  Session session_;
  std::filesystem::path base_directory_;
  std::string account_id_;
  types::Flavor flavor_;
};

// The draft of accepted terms, priced under `scope`.
types::QuoteDraft draft_of(const agent::rfq::orchestration::Scope& scope,
                           const agent::rfq::orchestration::QuoteTerms& terms);

// The quote the exchange acknowledged for `draft` as `quote_id` at `version`, recorded as live
// from `published_at`.
types::MakeQuote live_quote(const types::QuoteDraft& draft, std::string quote_id, std::uint64_t version,
                            std::int64_t published_at);

// The validity a submission is published with: `valid_until`, or now + 20,000 ms (saturating)
// but no later than the window's end when that is later.
std::int64_t widened(std::int64_t valid_until, std::int64_t now, std::int64_t window_ends_at);

// Whether the exchange's view of the RFQ, read at `read.as_of`, shows exactly these terms as the
// maker's live quote at server time `now`: read no later than now and at most 5,000 ms before,
// the quote "live" and valid after now, the same premium and the same bands in the same order (an
// absent list counts as empty). The validity is not compared.
bool unchanged(const exchange::custom::maker::Rfq& read, const agent::rfq::orchestration::QuoteTerms& terms,
               std::int64_t now);

// Always made with std::make_shared: a publication holds its sink while it runs.
class Sink final : public agent::rfq::orchestration::QuoteSink, public std::enable_shared_from_this<Sink> {
 public:
  Sink(util::async::Runtime& runtime, agent::rfq::orchestration::Scope scope, Drafts drafts,
       std::optional<agent::rfq::orchestration::RequestApproval> approval,
       std::shared_ptr<controller::Controller> controller, std::shared_ptr<transport::Transport> transport,
       types::HandlingMode mode);

  // Counts the run in the journal's pricing calls of the RFQ; unavailable when that fails.
  boost::asio::awaitable<std::expected<void, agent::rfq::orchestration::Error>> pricing_started() override;

  // One of {"staged", "published", "requires_quote_approval"}, {"acknowledged", "quote_id",
  // "version", "filled"} or, for a quote the exchange already carries, {"acknowledged",
  // "unchanged", "quote_id", "version", "valid_until", "filled"}; else invalid_scope for another
  // scope, the market checks' codes, awaiting_request_approval, already_active once a submission
  // has claimed the sink (whatever became of it), live_quote_limit, or unavailable.
  //
  // From the moment a quote is written to the journal until the exchange's answer is recorded the
  // publication no longer depends on this call: when the caller is dropped it runs on, ended only
  // by the gate's latch, and recovery settles what it left uncertain. A caller dropped before
  // that moment stops the publication before anything is journaled.
  boost::asio::awaitable<std::expected<nlohmann::json, agent::rfq::orchestration::Error>> submit(
      const agent::rfq::orchestration::Pricing& pricing, agent::rfq::orchestration::QuoteTerms terms) override;

  // A submission was staged, published or found live.
  bool completed() const override { return state_.load() == kDone; }
  // A quote of this sink is journaled and its publication has not ended.
  bool sending() const;

  const agent::rfq::orchestration::Scope& scope() const { return scope_; }
  // Between a publication and the submission that waits for it.
  struct Handoff;
  Drafts& drafts() { return drafts_; }

 private:
  static constexpr std::uint8_t kOpen = 0;
  static constexpr std::uint8_t kClaimed = 1;
  static constexpr std::uint8_t kDone = 2;

  boost::asio::awaitable<std::expected<nlohmann::json, agent::rfq::orchestration::Error>> stage(
      const agent::rfq::orchestration::Pricing& pricing, agent::rfq::orchestration::QuoteTerms terms);
  boost::asio::awaitable<std::expected<nlohmann::json, agent::rfq::orchestration::Error>> publish(
      const agent::rfq::orchestration::Pricing& pricing, agent::rfq::orchestration::QuoteTerms terms,
      std::int64_t now);
  // The publication of a new quote, on a task of its own; `now` becomes its publishedAt.
  static boost::asio::awaitable<void> publication_task(std::shared_ptr<Sink> self,
                                                       std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing,
                                                       types::QuoteDraft draft, std::int64_t now,
                                                       std::shared_ptr<Handoff> handoff);

  util::async::Runtime& runtime_;
  agent::rfq::orchestration::Scope scope_;
  Drafts drafts_;
  std::optional<agent::rfq::orchestration::RequestApproval> approval_;
  std::shared_ptr<controller::Controller> controller_;
  std::shared_ptr<transport::Transport> transport_;
  types::HandlingMode mode_;
  std::atomic<std::uint8_t> state_{kOpen};

  mutable std::mutex tasks_mutex_;
  std::shared_ptr<Handoff> handoff_;  // of the one publication
  util::async::Task publication_;
};

}  // namespace lane_b::make::quote_sink
