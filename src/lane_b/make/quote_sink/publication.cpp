// A sink's quote on the exchange: recorded as it stands when the exchange already carries exactly
// this live quote, otherwise published through the gate and recorded from the acknowledgment.

#include <boost/system/system_error.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "exchange/custom/status.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/quote_sink/handoff.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make::quote_sink {

namespace orchestration = agent::rfq::orchestration;
using orchestration::Code;
using orchestration::Error;
using Reply = std::expected<nlohmann::json, Error>;

namespace publication_detail {

constexpr std::int64_t kUnchangedReadMs = 5'000;

// Marks the handoff ended however the publication task leaves; a submission still waiting then
// hears that no answer comes.
struct Ending {
  // A reference to the task's own parameter, which lives in the coroutine frame and is destroyed
  // after the task's locals, so the handoff is still there when the destructor runs.
  std::shared_ptr<Sink::Handoff>& handoff;
  ~Ending() {
    const std::lock_guard lock(handoff->mutex);
    // Set under the mutex that sending() and stop() hold when they read it. Dropping the sender is
    // what wakes a submission that got no answer; after an answer was sent it changes nothing.
    handoff->ended = true;
    handoff->reply.reset();
  }
};

}  // namespace publication_detail

bool unchanged(const exchange::custom::maker::Rfq& read, const orchestration::QuoteTerms& terms, std::int64_t now) {
  if (!read.entry.quote) return false;
  const auto& quote = *read.entry.quote;
  // A read stamped later than `now` is refused rather than counted as new. With as_of 10'000, a
  // `now` of 15'000 still passes, while 15'001 and 9'999 do not.
  if (read.as_of > now || now - read.as_of > publication_detail::kUnchangedReadMs) return false;
  if (quote.status != exchange::custom::QuoteStatus::live || now >= quote.valid_until) return false;
  if (quote.premium_usd != terms.premium) return false;
  const std::vector<exchange::custom::Band> none;
  return quote.bands.value_or(none) == terms.bands;
}

boost::asio::awaitable<Reply> Sink::publish(const orchestration::Pricing& pricing, orchestration::QuoteTerms terms,
                                            std::int64_t now) {
  namespace detail = publication_detail;
  // The exchange is read before the fresh frame is taken, because unchanged() turns down a read
  // whose as_of is later than the frame's time.
  const auto read = co_await transport_->rfq(scope_.rfq_id());
  if (!read) co_return std::unexpected(Error(Code::unavailable));
  const auto status = read->entry.status;
  // The RFQ must still carry the offer that was priced. An accepted request is let through as well
  // as an open one, since the maker's quote can still be found live on it.
  if (read->entry.offer != pricing.offer ||
      (status != exchange::custom::RequestStatus::open && status != exchange::custom::RequestStatus::accepted)) {
    co_return std::unexpected(Error(Code::invalid_scope));
  }
  const auto frame = co_await pricing.fresh();
  if (!frame) co_return std::unexpected(frame.error());

  // Measured at the new frame's time, not at `now`, which submit() took before the exchange was
  // read.
  if (unchanged(*read, terms, frame->now)) {
    const auto& quote = *read->entry.quote;
    types::MakeQuote live;
    // The quote was already up, so its own update time is recorded as published_at instead of this
    // submission's time.
    live.published_at = quote.updated_at;
    live.quote_id = quote.quote_id;
    live.version = quote.version;
    live.premium_usd = quote.premium_usd;
    live.valid_until = quote.valid_until;
    live.bands = quote.bands.value_or(std::vector<exchange::custom::Band>{});
    live.status = "live";
    live.accepted_pending = status == exchange::custom::RequestStatus::accepted;
    // If the store cannot record the quote the submission fails, although the quote is live on the
    // exchange, and the sink stays claimed.
    if (!co_await drafts_.record_quote(runtime_, scope_, std::move(live))) {
      co_return std::unexpected(Error(Code::unavailable));
    }
    co_return nlohmann::json{{"acknowledged", true}, {"unchanged", true},        {"quote_id", quote.quote_id},
                             {"version", quote.version}, {"valid_until", quote.valid_until}, {"filled", false}};
  }

  // The publication runs as a task of its own, so that once its quote is journaled nothing that
  // happens to this call cuts it short.
  auto [sender, receiver] = util::async::Oneshot<Reply>::channel();
  auto handoff = std::make_shared<Handoff>();
  handoff->reply.emplace(std::move(sender));
  // A copy, since the task can outlive this call and with it the caller's `pricing`.
  auto shared_pricing = std::make_shared<const orchestration::Pricing>(pricing);
  {
    // The stopped_ check, the handoff and the spawn share one critical section. stop() sets
    // stopped_ and reads handoff_ under the same lock, so it either prevents the task or finds its
    // handoff.
    const std::lock_guard lock(tasks_mutex_);
    if (stopped_) co_return std::unexpected(Error(Code::unavailable));
    handoff_ = handoff;
    publication_ = runtime_.spawn(publication_task(shared_from_this(), std::move(shared_pricing),
                                                   draft_of(scope_, terms), now, handoff));
  }
  std::optional<Reply> reply;
  try {
    reply = co_await receiver.receive();
  } catch (...) {
    // The handoff's mutex stays held while tasks_mutex_ is taken, the same order as in stop(); the
    // reverse order in one of them could deadlock.
    const std::lock_guard lock(handoff->mutex);
    if (!handoff->journaled) {
      // Set before the cancel, so that a task which reaches its journaling callback before the
      // cancellation takes effect is told not to journal.
      handoff->abandoned = true;
      const std::lock_guard tasks(tasks_mutex_);
      publication_.cancel();
    }
    throw;
  }
  // An empty reply means the sender was dropped without an answer, as Ending does when the task
  // leaves early.
  if (!reply) co_return std::unexpected(Error(Code::unavailable));
  co_return std::move(*reply);
}

boost::asio::awaitable<void> Sink::publication_task(std::shared_ptr<Sink> self,
                                                    std::shared_ptr<const orchestration::Pricing> pricing,
                                                    types::QuoteDraft draft, std::int64_t now,
                                                    std::shared_ptr<Handoff> handoff) {
  // Declared first so that it is destroyed last, after every other local of the task, on a return
  // as well as on an exception.
  publication_detail::Ending ending{handoff};
  controller::Publication publication{self->approval_, pricing, draft, std::nullopt, self->mode_};
  // Settles the race with a dropped submission or stop(): under the handoff's mutex, whichever of
  // `abandoned` and `journaled` is set first decides. Returning false refuses the journaling.
  controller::Journaling journaling = [handoff] {
    const std::lock_guard lock(handoff->mutex);
    if (handoff->abandoned) return false;
    handoff->journaled = true;
    return true;
  };
  auto acked = co_await self->controller_->publish(*self->transport_, std::move(publication), std::move(journaling));

  // The answer for every path that does not replace it: another error code, a status other than
  // "accepted", a missing quote id or version, or a quote that could not be recorded.
  Reply reply = std::unexpected(Error(Code::unavailable));
  if (!acked) {
    if (acked.error().code == types::ErrorCode::liveQuoteLimit) reply = std::unexpected(Error(Code::live_quote_limit));
  } else if (acked->status == "accepted" && acked->quote_id && acked->version) {
    types::MakeQuote live = live_quote(draft, *acked->quote_id, *acked->version, now);
    if (co_await self->drafts_.record_quote(self->runtime_, self->scope_, std::move(live))) {
      // Set here as well as in submit(), because the submission may be gone by now and completed()
      // must still turn true.
      self->state_.store(kDone);
      reply = nlohmann::json{{"acknowledged", true},
                             {"quote_id", *acked->quote_id},
                             {"version", *acked->version},
                             {"filled", false}};
    }
  }
  // Declared after `ending`, so it is released before Ending's destructor locks the same
  // non-recursive mutex.
  const std::lock_guard lock(handoff->mutex);
  if (handoff->reply) handoff->reply->send(std::move(reply));
}

}  // namespace lane_b::make::quote_sink
