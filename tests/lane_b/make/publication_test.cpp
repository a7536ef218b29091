// Checked publication against the simulated exchange: the order of its checks, a new quote and an
// update of the live one, the exchange's refusals undone in the limit book, a stale review and a
// latch while the exchange holds its answer. A journal per test in a temporary folder; the market
// frame comes from a stand-in answering the exchange's time.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "agent/rfq/orchestration/pricing.hpp"
#include "lane_b/make/controller_fixture.hpp"
#include "rfq/support/fakes.hpp"

namespace lane_b::make::controller {
namespace {

namespace limits = agent::rfq::limits;
namespace orchestration = agent::rfq::orchestration;
using types::HandlingMode;
using types::QuoteDraft;

// The frame, the scope and the reviews all carry this revision, so a review made under
// kConfiguration + 1 counts as stale.
constexpr std::uint64_t kConfiguration = 7;
// Tests compare the whole error, code and sentence. This one covers a missing review, an unusable
// answer and a latch during sending; the next covers drafts whose own values are wrong, and the
// last a review that no longer matches.
const MakeError kPublicationUnavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");
const MakeError kPublicationInvalid(ErrorCode::invalidInput, "Review the Make settings and try again.");
const MakeError kPublicationStale(ErrorCode::staleRevision, "Quote risk changed or expired. Review again before approving.");

// Journals a quote as if it had been sent and its answer never came.
asio::awaitable<std::expected<std::size_t, MakeError>> publication_unsent(Controller& controller, const Transport& transport,
                                                                      custom::gateway::Command command) {
  // The insert happens while the journal is locked. Nothing is sent and no answer is recorded,
  // which leaves the entry uncertain for the next publication to find.
  auto locked = co_await controller.lock_journal();
  co_return locked.journal.insert(transport.account(), transport.key_id(), command, {}, {});
}

// Returns a copy made under the lock, so maps taken before and after a publication are separate
// snapshots.
asio::awaitable<std::map<std::string, limits::Entry>> book_entries(limits::Book& book) {
  auto locked = co_await book.lock();
  co_return locked.state.entries;
}

// A review of the draft's risk on a fresh read, as the user would be shown it.
asio::awaitable<std::expected<limits::coherent::Assessment, limits::Error>> review_of(
    Controller& controller, const Transport& transport, limits::QuoteRisk risk, custom::Offer offer) {
  // The inner lambda is a coroutine without captures, and all it needs is passed as parameters.
  // Parameters are kept in the coroutine's own frame, whereas captures would live in the closure,
  // which may be gone when the coroutine resumes. The offer is copied; the controller and the
  // transport are references and must outlive the review.
  limits::coherent::Read reading = [&controller, &transport, offer]() {
    return [](Controller& c, const Transport& t,
              custom::Offer o) -> asio::awaitable<std::expected<limits::coherent::CoherentRead, limits::Error>> {
      auto fresh = co_await c.read(t, o, 10);
      if (!fresh) co_return std::unexpected(fresh.error());
      co_return std::move(fresh->coherent);
    }(controller, transport, offer);
  };
  // The review runs on the controller's own book, the same one whose entries the tests inspect
  // after publishing.
  co_return co_await controller.book().review_coherent(std::move(risk), std::move(reading));
}

// Holds a reconciled controller with an open gate, and builders for a publication that passes
// every check as it stands. Tests then change one part of it, so that a refusal has a single
// cause.
class PublicationTest : public ControllerFixture {
 protected:
  void SetUp() override {
    // Publishing needs both a finished sync and a resumed gate, so reconciling comes first and
    // resuming second, with equal bindings.
    auto synced = sim.run(controller->reconcile(*bearer, binding()));
    ASSERT_TRUE(synced.has_value()) << synced.error().message;
    ASSERT_TRUE(controller->gate().resume(binding(), 0).has_value());
  }
  lifecycle::Binding binding() { return {*key.account_id, *key.key_id, 1, 1}; }

  custom::Offer offer_of(const std::string& rfq_id) { return sim.run(bearer->rfq(rfq_id)).value().entry.offer; }

  // A pricing of the routed offer whose market answers a fresh frame at the exchange's time.
  std::shared_ptr<orchestration::Pricing> pricing(const custom::Offer& offer) {
    // All times derive from the simulated exchange's clock, not the machine's, so that the frame,
    // the price and the draft's expiry agree with what the exchange sees.
    const auto now = sim.now();
    orchestration::Frame frame;
    const auto& asset = offer.contract.structure.assets.at(0);
    frame.assets = {{asset, "0.01"}};
    frame.prices = {{asset, "0.01", "60000", now - 100, false}};
    frame.now = now;
    frame.configuration_revision = kConfiguration;
    frame.capable = true;
    frame.publishing = true;
    types::MakeLimits limits;
    // Only the offer's first asset is allowed.
    limits.allowed_assets = {asset.asset};
    limits.max_size = "2";
    // Revision 1 and "token-1" identify the request; a scope made with "token-2" stands for
    // another one.
    auto scope = orchestration::Scope::create(offer, 1, kConfiguration, "token-1").value();
    return std::make_shared<orchestration::Pricing>(orchestration::Pricing{
        scope, offer, limits, std::make_shared<rfq_test::FakeMarket>(frame), std::nullopt, nullptr, nullptr});
  }
  QuoteDraft draft(const std::string& premium, std::uint64_t revision = 1) {
    QuoteDraft out;
    out.revision = revision;
    out.premium_usd = limits::Usd::parse(premium).value();
    out.valid_until = sim.now() + 30'000;
    // The hash covers the bands, the premium and the expiry, so it is computed after all three are
    // set.
    out.terms_hash = QuoteDraft::hash_terms(out.bands, out.premium_usd, out.valid_until);
    return out;
  }
  // Carries neither an approval nor a review, which automatic mode does not ask for. Building it
  // reads the offer from the exchange, so a test that counts requests must take its marker
  // afterwards.
  Publication automatic(const std::string& rfq_id, const std::string& premium = "3.25") {
    return Publication{std::nullopt, pricing(offer_of(rfq_id)), draft(premium), std::nullopt, HandlingMode::automatic};
  }
  std::expected<custom::Ack, MakeError> publish(Publication publication) {
    return sim.run(controller->publish(*bearer, std::move(publication)));
  }
  std::map<std::string, limits::Entry> entries() { return sim.run(book_entries(controller->book())); }
  std::string quote_route(const std::string& rfq_id) { return "/v1/custom-rfqs/" + rfq_id + "/quotes"; }
};

// The previous entry is compared only by whether there is one, not by its content.
bool same_book_entry(const limits::Entry& a, const limits::Entry& b) {
  return a.id == b.id && a.total == b.total && a.held == b.held && a.pending == b.pending &&
         (a.previous == nullptr) == (b.previous == nullptr);
}

// The cases cover the approval, the review and the draft's own values. Each must be refused with
// its exact error and without a single request to the exchange.
TEST_F(PublicationTest, EachCheckRefusesBeforeTheExchangeIsRead) {
  const auto rfq_id = sim.offer();
  const auto approved = pricing(offer_of(rfq_id));
  // Same offer, revision and configuration as the approved scope; only the token differs, so the
  // token alone makes the approval invalid.
  auto other_token = orchestration::Scope::create(approved->offer, 1, kConfiguration, "token-2").value();
  struct Case {
    std::string name;
    std::function<void(Publication&)> change;
    MakeError error;
  } cases[] = {
      {"no approval of the request", [](Publication& p) { p.mode = HandlingMode::approveRequests; },
       MakeError(ErrorCode::choiceRequired, "Approve this exact request before pricing or publication.")},
      {"approval of another request token",
       [&](Publication& p) {
         p.mode = HandlingMode::approveRequests;
         p.approval = orchestration::RequestApproval::approve(other_token);
       },
       MakeError(ErrorCode::choiceRequired, "Approve this exact request before pricing or publication.")},
      {"no reviewed quote", [](Publication& p) { p.mode = HandlingMode::approveQuotes; }, kPublicationUnavailable},
      {"revision 0", [](Publication& p) { p.draft.revision = 0; }, kPublicationInvalid},
      {"valid after the window", [](Publication& p) { p.draft.valid_until = p.pricing->offer.window_ends_at + 1; },
       kPublicationInvalid},
      {"band of another asset",
       [](Publication& p) { p.draft.bands = {{"ETHUSDT", "3500", "50"}}; }, kPublicationInvalid},
      {"premium above the payout", [](Publication& p) { p.draft.premium_usd = limits::Usd::parse("250").value(); },
       kPublicationInvalid},
  };
  for (const auto& c : cases) {
    auto publication = automatic(rfq_id);
    c.change(publication);
    // Taken after the publication is built, since building it already reads the offer; an earlier
    // marker would count that read.
    const auto before = sim.last_request();
    EXPECT_EQ(publish(std::move(publication)).error(), c.error) << c.name;
    EXPECT_TRUE(sim.requests(before).empty()) << c.name;
  }

  // Under the approval of this request it goes out; under "automatic" none is looked at.
  auto publication = automatic(rfq_id);
  publication.mode = HandlingMode::approveRequests;
  publication.approval = orchestration::RequestApproval::approve(publication.pricing->scope);
  ASSERT_TRUE(publish(std::move(publication)).has_value());

  // An uncertain entry refuses before any exchange read, whatever the quote.
  ASSERT_TRUE(sim.run(publication_unsent(*controller, *bearer, submit(9001, sim.offer()))).has_value());
  auto next = automatic(sim.offer());
  const auto before = sim.last_request();
  EXPECT_EQ(publish(std::move(next)).error(),
            MakeError(ErrorCode::unavailable,
                      "An uncertain maker action must be checked with the exchange before new exposure."));
  EXPECT_TRUE(sim.requests(before).empty());
  // The one entry is from the approved publication above. Journaling the unsent quote added
  // nothing to the book, and the refused quote left nothing there.
  EXPECT_EQ(entries().size(), 1u);

  // Paused or with a moved credential nothing is looked at.
  controller->gate().latch();
  // The uncertain entry is still in the journal, yet the pause is what gets reported: the gate is
  // checked before the journal.
  EXPECT_EQ(publish(automatic(rfq_id)).error().message,
            "Make publication is paused. Complete exchange sync and explicitly Resume.");
  auto moved = std::make_shared<transport::Bearer>(transport::Bearer::recovery(*bearer));
  // Built before the generation moves, because building it reads the offer through the bearer.
  auto last = automatic(rfq_id);
  sim.generation.send(2);
  // The gate is still latched here, but the changed account is reported, so the credential is
  // checked ahead of the gate.
  EXPECT_EQ(sim.run(controller->publish(*moved, std::move(last))).error().code, ErrorCode::accountChanged);
}

TEST_F(PublicationTest, TheFreshReadRefusesAChangedOfferAndAFullLiveSet) {
  const auto rfq_id = sim.offer();
  auto changed = automatic(rfq_id);
  auto offer = changed.pricing->offer;
  // Only the local copy of the offer moves by a second. It passes the checks on the draft, and the
  // difference shows only when the offer is read afresh from the exchange.
  offer.window_ends_at += 1000;
  changed.pricing = pricing(offer);
  EXPECT_EQ(publish(std::move(changed)).error(),
            MakeError(ErrorCode::unavailable, "Fresh exposure data is incomplete or inconsistent"));

  ASSERT_TRUE(publish(automatic(sim.offer())).has_value());
  auto full = automatic(rfq_id);
  // The limit is lowered on a copy of the pricing. With one quote already live from the
  // publication above, a limit of 1 leaves no room for another.
  auto capped = std::make_shared<orchestration::Pricing>(*full.pricing);
  capped->limits.max_live_quotes = 1;
  full.pricing = capped;
  // Counts mutations, not requests: this refusal comes after the fresh read, so reads are
  // expected, but nothing may be sent that changes the exchange.
  const auto before = sim.last_mutation();
  // This sentence has no final full stop, unlike the one for the exchange's own 403 in the refusal
  // test below; the two must not be swapped.
  EXPECT_EQ(publish(std::move(full)).error(),
            MakeError(ErrorCode::liveQuoteLimit, "Max live quotes reached; new requests wait"));
  EXPECT_TRUE(sim.mutations(before).empty());
  EXPECT_FALSE(entries().contains(rfq_id));
}

TEST_F(PublicationTest, ALiveOwnQuoteIsUpdatedAndANewOneSubmitted) {
  const auto rfq_id = sim.offer();
  auto first = publish(automatic(rfq_id));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->operation, "custom_quote_submit");
  EXPECT_EQ(entry(first->update_id).phase, OperationPhase::confirmed);
  const auto settled = entries().at(rfq_id);
  EXPECT_FALSE(settled.pending);
  // The amount held in the journal and the total in the limit book must agree for the same quote.
  EXPECT_EQ(entry(first->update_id).hold_usd, settled.total);

  // The call is the same as for the first quote. It becomes an update only because a quote of ours
  // is already live on this RFQ.
  auto second = publish(automatic(rfq_id, "4.5"));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->operation, "custom_quote_update");
  const auto sent = sim.mutations().back();
  EXPECT_EQ(sent.at("operation"), "custom_quote_update");
  const auto& payload = entry(second->update_id).payload;
  EXPECT_EQ(payload->at("quote_id"), *first->quote_id);
  // The update names the version the first acknowledgment returned, which ties it to the quote as
  // it stood then.
  EXPECT_EQ(payload->at("expected_version"), *first->version);
  const auto standing = entries().at(rfq_id);
  EXPECT_FALSE(standing.pending);
  // While an update is open the earlier entry is kept for a refusal to restore; once the update is
  // accepted it is dropped, and the new entry has a higher id.
  EXPECT_EQ(standing.previous, nullptr);
  EXPECT_GT(standing.id, settled.id);

  const auto live = sim.run(bearer->rfq(rfq_id)).value().entry.quote.value();
  EXPECT_EQ(live.premium_usd, limits::Usd::parse("4.5").value());
  // Still one live quote: the update replaced the first quote instead of adding a second.
  EXPECT_EQ(sim.run(bearer->risk()).value().risk.live_quote_count, 1u);
}

TEST_F(PublicationTest, ARefusedQuoteRestoresTheRfqsPreviousEntry) {
  // The code is the general "forbidden"; the rule is what names the live-quote limit.
  const json limit_body = {{"code", "forbidden"}, {"detail", "Full."}, {"rule", "maker_live_quote_limit"}};
  struct Case {
    std::string name;
    bool quoted_before;  // a settled quote is live on the RFQ: the refused one is its update
    json plan;
    std::optional<MakeError> error;  // none: the "error" acknowledgment comes back
  } cases[] = {
      {"error acknowledgment of a new quote", false, {{"mode", "error_ack"}, {"rule", "not_routed"}}, std::nullopt},
      {"error acknowledgment of an update", true, {{"mode", "error_ack"}, {"rule", "not_routed"}}, std::nullopt},
      {"live-quote limit", false, {{"status", 403}, {"body", limit_body}},
       MakeError(ErrorCode::liveQuoteLimit, "Max live quotes reached; new requests wait.")},
      {"live-quote limit on an update", true, {{"status", 403}, {"body", limit_body}},
       MakeError(ErrorCode::liveQuoteLimit, "Max live quotes reached; new requests wait.")},
  };
  for (const auto& c : cases) {
    const auto rfq_id = sim.offer();
    // A new quote is a POST to the RFQ's quotes route, while an update is a PUT to that route with
    // the quote's id appended. The planned answer must sit on the matching one or the exchange
    // would accept the quote.
    std::string route = quote_route(rfq_id);
    if (c.quoted_before) {
      auto first = publish(automatic(rfq_id));
      ASSERT_TRUE(first.has_value()) << c.name;
      route += "/" + *first->quote_id;
    }
    // For an update this snapshot holds the settled entry that the refusal must bring back; for a
    // new quote the RFQ is not in it, so no entry may remain afterwards.
    const auto before = entries();
    plan(c.quoted_before ? "PUT" : "POST", route, c.plan);
    auto refused = publish(automatic(rfq_id, "4.5"));
    // The id is taken from the journal because a refusal returned as an error carries no
    // acknowledgment to read it from.
    const auto id = journal().mutations().back().update_id;
    if (c.error) {
      ASSERT_FALSE(refused.has_value()) << c.name;
      EXPECT_EQ(refused.error(), *c.error) << c.name;
    } else {
      // An "error" acknowledgment is a proper answer, so the call succeeds and the refusal shows
      // in its status. The journal entry is failed either way.
      ASSERT_TRUE(refused.has_value()) << c.name << ": " << refused.error().message;
      EXPECT_EQ(refused->status, "error") << c.name;
    }
    EXPECT_EQ(entry(id).phase, OperationPhase::failed) << c.name;
    const auto after = entries();
    // Equal sizes, together with every earlier RFQ being found below, mean that the refused quote
    // added no entry.
    ASSERT_EQ(after.size(), before.size()) << c.name;
    for (const auto& [rfq, was] : before) EXPECT_TRUE(same_book_entry(after.at(rfq), was)) << c.name << " " << rfq;
  }
}

TEST_F(PublicationTest, AReviewedQuoteGoesOutOnlyWhileItsReviewedRiskHolds) {
  const auto rfq_id = sim.offer();
  // Assesses the risk of this very draft and offer, with the token and configuration that
  // pricing() uses, so the review holds until a case changes it.
  auto reviewed = [&](Publication& p) -> types::QuoteReview {
    const auto risk = limits::QuoteRisk::for_offer(p.pricing->offer, p.draft.premium_usd.to_string()).value();
    const auto assessment = sim.run(review_of(*controller, *bearer, risk, p.pricing->offer));
    EXPECT_TRUE(assessment.has_value());
    return types::QuoteReview{"review-1", rfq_id, "token-1", kConfiguration, p.draft,
                              types::QuoteRiskReview::from_assessment(risk, *assessment)};
  };
  struct Case {
    std::string name;
    std::function<void(types::QuoteReview&)> change;
  } stale[] = {
      {"another draft", [](types::QuoteReview& r) { r.draft.revision = 2; }},
      {"other figures", [](types::QuoteReview& r) { r.risk->balance_usd = limits::Usd::from_micros(1); }},
      {"no figures", [](types::QuoteReview& r) { r.risk.reset(); }},
      {"another request token", [](types::QuoteReview& r) { r.request_token = "token-2"; }},
      {"another configuration", [](types::QuoteReview& r) { r.configuration_revision = kConfiguration + 1; }},
      {"reviewed over a minute ago", [](types::QuoteReview& r) { r.risk->as_of -= 60'000; }},
  };
  ASSERT_TRUE(publish(automatic(sim.offer())).has_value());  // another RFQ's settled entry stays as it is
  for (const auto& c : stale) {
    auto publication = automatic(rfq_id);
    publication.mode = HandlingMode::approveQuotes;
    publication.reviewed = reviewed(publication);
    c.change(*publication.reviewed);
    // Taken after the review, so that only the publication can account for a difference between
    // the two snapshots.
    const auto before = entries();
    // A stale review may be found only after fresh reads, so just mutations are ruled out.
    const auto sent = sim.last_mutation();
    EXPECT_EQ(publish(std::move(publication)).error(), kPublicationStale) << c.name;
    EXPECT_TRUE(sim.mutations(sent).empty()) << c.name;
    const auto after = entries();
    ASSERT_EQ(after.size(), before.size()) << c.name;
    for (const auto& [rfq, was] : before) EXPECT_TRUE(same_book_entry(after.at(rfq), was)) << c.name;
  }

  // The same steps without a change to the review. That it goes out shows that each refusal above
  // came from the one altered field.
  auto publication = automatic(rfq_id);
  publication.mode = HandlingMode::approveQuotes;
  publication.reviewed = reviewed(publication);
  auto published = publish(std::move(publication));
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(published->status, "accepted");
  EXPECT_FALSE(entries().at(rfq_id).pending);
}

TEST_F(PublicationTest, AnAnswerThatProvesNothingKeepsTheAdmissionUntilRecovery) {
  const auto rfq_id = sim.offer();
  // An answer that came but cannot be used: asking again would bring the same one back.
  plan("POST", quote_route(rfq_id), {{"mode", "wrong_echo"}});
  EXPECT_EQ(publish(automatic(rfq_id)).error(), kPublicationUnavailable);
  // The phase is unknown and not failed: the quote may be live on the exchange, so its admission
  // stays pending and the book is not rolled back as after a refusal.
  EXPECT_EQ(journal().mutations().back().phase, OperationPhase::unknown);
  EXPECT_TRUE(entries().at(rfq_id).pending);
  // This quote is for another RFQ, yet it is blocked too while the first outcome is in doubt.
  EXPECT_EQ(publish(automatic(sim.offer())).error().message,
            "An uncertain maker action must be checked with the exchange before new exposure.");
}

TEST_F(PublicationTest, ALatchWhileTheAnswerIsHeldLeavesTheEntryInFlightAndTheAdmissionPending) {
  const auto rfq_id = sim.offer();
  plan("POST", quote_route(rfq_id), {{"mode", "hold_after_apply"}});
  // Publishing runs on the strand with a future for its result, because the test thread has to
  // latch the gate while the call is still waiting.
  auto publishing = asio::co_spawn(sim.runtime.strand(), controller->publish(*bearer, automatic(rfq_id)),
                                   asio::use_future);
  // Waits until the exchange reports a held answer, so that the latch falls after the quote was
  // sent. A latch before sending would give the pause refusal instead.
  ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); }));
  controller->gate().latch();
  // The answer is released only further down, so finishing within five seconds shows that the
  // latch ends the wait by itself.
  ASSERT_EQ(publishing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(publishing.get().error(), kPublicationUnavailable);
  sim.control("/route/release");
  // No answer was taken in, so the entry stays in flight, unlike the unusable answer above, which
  // made it unknown. The admission stays pending in both cases.
  EXPECT_EQ(journal().mutations().back().phase, OperationPhase::inFlight);
  EXPECT_TRUE(entries().at(rfq_id).pending);
}

}  // namespace
}  // namespace lane_b::make::controller
