// Checked publication: the one action that adds exposure on the exchange. A priced quote goes out
// only after the handling mode's approval, a journal without uncertain entries, the quote's own
// validity, a fresh coherent read of the RFQ and the account, admission in the limit book and,
// for a reviewed quote, the reviewed risk still holding; the exchange's answer then settles both
// the journal entry and the book's admission.

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/rfq/orchestration/pricing.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"

namespace lane_b::make::controller {

namespace asio = boost::asio;
namespace custom = exchange::custom;
namespace limits = agent::rfq::limits;
namespace orchestration = agent::rfq::orchestration;
using types::ErrorCode;
using types::HandlingMode;

namespace publication_detail {

constexpr std::string_view kApproveRequest = "Approve this exact request before pricing or publication.";
constexpr std::string_view kUncertainEntry =
    "An uncertain maker action must be checked with the exchange before new exposure.";
constexpr std::string_view kRiskChanged = "Quote risk changed or expired. Review again before approving.";

// How long and how many times a publication asks again for the answer of a quote whose first
// answer proved nothing, and its first pause; each pause doubles the one before.
constexpr auto kResendWindow = std::chrono::seconds(8);
constexpr auto kFirstResendWait = std::chrono::milliseconds(500);
constexpr int kResends = 4;

// Whether the journal entry of `update_id` is "inFlight" or "unknown".
bool still_uncertain(const journal::Journal& journal, std::uint64_t update_id) {
  const auto index = entry_of(journal, update_id);
  return index && uncertain(journal.mutations()[*index].phase);
}

// A limit book kind as the caller of a publication sees it.
MakeError book_error(limits::Error kind) {
  return MakeError(kind == limits::Error::LiveQuoteLimit ? ErrorCode::liveQuoteLimit : ErrorCode::unavailable,
                   limits::message(kind));
}

// Every band names an asset of the offered structure.
bool bands_in_structure(const types::QuoteDraft& draft, const custom::Offer& offer) {
  const auto& assets = offer.contract.structure.assets;
  return std::ranges::all_of(draft.bands, [&](const custom::Band& band) {
    return std::ranges::any_of(assets, [&](const custom::AssetContext& asset) { return asset.asset == band.asset; });
  });
}

// The mutation that puts the draft on the exchange: an update of the maker's live quote when the
// read found one, else a new quote.
custom::gateway::Command quote_command(const FreshRead& read, const custom::Offer& offer,
                                       const types::QuoteDraft& draft, std::uint64_t update_id) {
  std::optional<std::vector<custom::Band>> bands;
  if (!draft.bands.empty()) bands = draft.bands;
  if (const auto& current = read.coherent.current()) {
    return custom::gateway::Update{update_id,         offer.rfq_id,      current->quote_id,
                                   current->version,  draft.premium_usd.to_string(), draft.valid_until,
                                   std::move(bands)};
  }
  return custom::gateway::Submit{update_id, offer.rfq_id, draft.premium_usd.to_string(), draft.valid_until,
                                 std::move(bands)};
}

// The read the book runs under its lock for an admission; the whole read is kept in `kept`, since
// the publication also needs its server time.
asio::awaitable<std::expected<limits::coherent::CoherentRead, limits::Error>> read_kept(
    const Controller& controller, const Transport& transport, const custom::Offer& offer,
    std::uint64_t live_quote_cap, std::optional<FreshRead>* kept) {
  auto fresh = co_await controller.read(transport, offer, live_quote_cap);
  if (!fresh) co_return std::unexpected(fresh.error());
  *kept = *fresh;
  co_return std::move(fresh->coherent);
}

// Undoes an admission, restoring the RFQ's previous entry in the book, and gives `error`; a
// failure to undo it is returned instead.
asio::awaitable<MakeError> roll_back(limits::Book& book, limits::Admission admission, MakeError error) {
  auto undone = co_await book.reject(admission);
  if (!undone) co_return book_error(undone.error());
  co_return error;
}

}  // namespace publication_detail

asio::awaitable<std::expected<FreshRead, limits::Error>> Controller::read(const Transport& transport,
                                                                          const custom::Offer& offer,
                                                                          std::uint64_t live_quote_cap) const {
  using limits::Error;
  if (!bound(transport)) co_return std::unexpected(Error::FreshReadUnavailable);
  const auto first = co_await transport.rfq(offer.rfq_id);
  co_await abandon_if_cancelled();
  if (!first) co_return std::unexpected(Error::FreshReadUnavailable);
  if (first->entry.offer != offer) co_return std::unexpected(Error::InvalidExposure);
  const auto risk = co_await transport.risk();
  co_await abandon_if_cancelled();
  if (!risk) co_return std::unexpected(Error::FreshReadUnavailable);
  const auto second = co_await transport.rfq(offer.rfq_id);
  co_await abandon_if_cancelled();
  if (!second) co_return std::unexpected(Error::FreshReadUnavailable);
  if (!bound(transport)) co_return std::unexpected(Error::FreshReadUnavailable);

  const auto now = risk->server_now(second->as_of);
  if (!now) co_return std::unexpected(Error::FreshReadUnavailable);
  if (custom::is_terminal(second->entry.status) || offer.window_ends_at <= *now) {
    co_return std::unexpected(Error::InvalidExposure);
  }
  auto current = limits::coherent::CurrentQuote::between(*first, *risk, *second);
  if (!current) co_return std::unexpected(current.error());
  if (!*current && risk->risk.live_quote_count >= live_quote_cap) {
    co_return std::unexpected(Error::LiveQuoteLimit);
  }
  auto coherent = limits::coherent::CoherentRead::create(*risk, std::move(*current), second->as_of);
  if (!coherent) co_return std::unexpected(coherent.error());
  co_return FreshRead{std::move(*coherent), *now};
}

asio::awaitable<std::expected<limits::QuoteRisk, MakeError>> Controller::validate(
    const Transport& transport, const orchestration::Pricing& pricing, const types::QuoteDraft& draft) const {
  if (auto checked = bound(transport); !checked) co_return std::unexpected(std::move(checked.error()));
  const orchestration::QuoteTerms terms{draft.bands, draft.premium_usd, draft.valid_until};
  const auto valid = co_await pricing.validate_quote(terms);
  co_await abandon_if_cancelled();
  if (!valid) co_return std::unexpected(types::invalid_input());
  const auto frame = co_await pricing.fresh();
  co_await abandon_if_cancelled();
  if (!frame) co_return std::unexpected(unavailable());

  const auto& offer = pricing.offer;
  if (draft.revision == 0 || draft.valid_until <= frame->now || draft.valid_until > offer.window_ends_at) {
    co_return std::unexpected(types::invalid_input());
  }
  if (!publication_detail::bands_in_structure(draft, offer)) co_return std::unexpected(types::invalid_input());
  const auto premium = draft.premium_usd.to_string();
  auto risk = limits::QuoteRisk::for_offer(offer, premium);
  if (!risk) co_return std::unexpected(types::invalid_input());
  custom::gateway::Submit probe{1, offer.rfq_id, premium, draft.valid_until, std::nullopt};
  if (!draft.bands.empty()) probe.bands = draft.bands;
  if (!custom::gateway::Command(std::move(probe)).payload()) co_return std::unexpected(types::invalid_input());
  co_return std::move(*risk);
}

asio::awaitable<std::expected<custom::Ack, MakeError>> Controller::publish(const Transport& transport,
                                                                          Publication publication,
                                                                          Journaling journaling,
                                                                          std::optional<std::uint64_t> epoch) {
  const auto at = epoch.value_or(gate_.epoch());
  co_return co_await gate_.guard(at, publish_inner(transport, std::move(publication), std::move(journaling)));
}

asio::awaitable<std::expected<custom::Ack, MakeError>> Controller::publish_inner(const Transport& transport,
                                                                                Publication publication,
                                                                                Journaling journaling) {
  namespace detail = publication_detail;
  // The credential, then the gate.
  if (auto checked = active(transport); !checked) co_return std::unexpected(std::move(checked.error()));
  if (!publication.pricing) co_return std::unexpected(types::invalid_input());
  const orchestration::Pricing& pricing = *publication.pricing;
  const auto& scope = pricing.scope;
  const auto& offer = pricing.offer;
  const auto& draft = publication.draft;

  switch (publication.mode) {
    case HandlingMode::approveRequests:
      if (!publication.approval || !publication.approval->matches(scope)) {
        co_return std::unexpected(MakeError(ErrorCode::choiceRequired, detail::kApproveRequest));
      }
      break;
    case HandlingMode::approveQuotes:
      if (!publication.reviewed) co_return std::unexpected(unavailable());
      break;
    case HandlingMode::automatic:
      break;
  }

  // Held to the end: every exchange read below happens while no other journal user of the
  // account runs, and a latch releases it as the publication unwinds.
  auto locked = co_await lock_journal();
  co_await abandon_if_cancelled();
  auto& journal = locked.journal;
  if (std::ranges::any_of(journal.mutations(), [](const journal::Mutation& m) { return uncertain(m.phase); })) {
    co_return std::unexpected(MakeError(ErrorCode::unavailable, detail::kUncertainEntry));
  }

  auto risk = co_await validate(transport, pricing, draft);
  if (!risk) co_return std::unexpected(std::move(risk.error()));
  if (!co_await book_->set_limits(pricing.limits.per_rfq_bps, pricing.limits.aggregate_bps)) {
    co_return std::unexpected(types::invalid_input());
  }

  std::optional<FreshRead> fresh;
  const std::uint64_t cap = pricing.limits.max_live_quotes;
  limits::coherent::Read reading = [this, &transport, &offer, cap, &fresh] {
    return detail::read_kept(*this, transport, offer, cap, &fresh);
  };
  auto admitted = co_await book_->admit_coherent(*risk, std::move(reading));
  co_await abandon_if_cancelled();
  if (!admitted) co_return std::unexpected(detail::book_error(admitted.error()));
  const limits::coherent::Assessment& assessment = admitted->first;
  const limits::Admission& admission = admitted->second;

  const auto review = types::QuoteRiskReview::from_assessment(*risk, assessment);
  if (const auto& reviewed = publication.reviewed) {
    const bool same = reviewed->rfq_id == scope.rfq_id() && reviewed->request_token == scope.request_token() &&
                      reviewed->configuration_revision == scope.configuration_revision() &&
                      reviewed->draft == draft;
    if (!same || !reviewed->risk || !reviewed->risk->authorizes(review, fresh->server_now)) {
      co_return std::unexpected(
          co_await detail::roll_back(*book_, admission, MakeError(ErrorCode::staleRevision, detail::kRiskChanged)));
    }
  }
  if (draft.valid_until <= fresh->server_now || !active(transport)) {
    co_return std::unexpected(co_await detail::roll_back(*book_, admission, unavailable()));
  }
  const auto frame = co_await pricing.fresh();
  co_await abandon_if_cancelled();
  if (!frame) co_return std::unexpected(co_await detail::roll_back(*book_, admission, unavailable()));

  auto update_id = co_await journal.allocate(runtime_);
  co_await abandon_if_cancelled();
  if (!update_id) {
    co_return std::unexpected(co_await detail::roll_back(*book_, admission, std::move(update_id.error())));
  }
  if (journaling && !journaling()) {
    co_return std::unexpected(co_await detail::roll_back(*book_, admission, unavailable()));
  }
  auto command = detail::quote_command(*fresh, offer, draft, *update_id);
  if (auto inserted = journal.insert(transport.account(), transport.key_id(), command, assessment.total, {});
      !inserted) {
    co_return std::unexpected(co_await detail::roll_back(*book_, admission, std::move(inserted.error())));
  }

  bool passing = false;
  auto sent = co_await send(journal, transport, command, *update_id, &passing);
  // A lost answer or a passing failure is asked for again under the same update id, for a
  // bounded time: the exchange answers a repeated mutation as it answered the first, so the
  // outcome is settled here rather than holding back every later publication.
  const auto resend_until = clock_.now() + detail::kResendWindow;
  auto wait = detail::kFirstResendWait;
  for (int resends = 0; !sent && passing && resends < detail::kResends &&
                        detail::still_uncertain(journal, *update_id) && transport.current() &&
                        clock_.now() + wait < resend_until;
       ++resends) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_await abandon_if_cancelled();
    sent = co_await send(journal, transport, command, *update_id, &passing);
    wait *= 2;
  }
  if (!sent) {
    if (sent.error().code == ErrorCode::liveQuoteLimit || !detail::still_uncertain(journal, *update_id)) {
      // Proven not to have taken effect: the admission is undone.
      co_return std::unexpected(co_await detail::roll_back(*book_, admission, std::move(sent.error())));
    }
    // Whether the quote took effect is still not known: the entry stays uncertain and the
    // admission keeps holding its amount until recovery settles both.
    co_return std::unexpected(std::move(sent.error()));
  }
  if (sent->status == "error") {
    if (auto undone = co_await book_->reject(admission); !undone) {
      co_return std::unexpected(detail::book_error(undone.error()));
    }
    co_return std::move(*sent);
  }

  if (auto confirmed = co_await book_->confirm(admission); !confirmed) {
    co_return std::unexpected(detail::book_error(confirmed.error()));
  }
  co_return std::move(*sent);
}

}  // namespace lane_b::make::controller
