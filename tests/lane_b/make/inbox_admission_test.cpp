/*
 * Drives the inbox's two entry points, ingest_with_expiry and project, over a store and a set of
 * exchange facts built in memory, and checks what they leave in the store. The small builders make
 * a store, facts, offers, quotes and closures that agree with one another, and a test then changes
 * the one thing it is about. Ingest takes offers, closures and outcomes into the inbox and, when
 * its last argument is true, closes items whose window has ended. Projection works out an item's
 * status, handling mode, reason and request token from the settings and subscriptions. Both change
 * the store in place, so the order of calls within a test matters, and table cases start from a
 * fresh store.
 */
#include "lane_b/make/inbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::inbox {
namespace {

using exchange::custom::Offer;
using exchange::custom::QuoteStatus;
using exchange::custom::RequestStatus;
using types::HandlingMode;
using types::InboxStatus;

// The hand-written token text below spells out the times derived from this value, 1767203600000
// for the expiry and 1767203000000 for the window end, so a change here must be made there too.
constexpr std::int64_t kNow = 1'767'200'000'000;
constexpr std::int64_t kExpiry = kNow + 3'600'000;  // window ends at kNow + 3,000,000

// The fixture gives its offers one fixed id, so the id is replaced here to let several offers
// share an inbox. The window end follows the expiry at 600,000 ms before it.
Offer offer(const std::string& rfq_id, std::int64_t expiry = kExpiry) {
  Offer out = fixture::offer(expiry);
  out.rfq_id = rfq_id;
  return out;
}

// Lists BTC as a tradable asset by default, because an offer on an unlisted asset matches no
// subscription. A `now` of 0 means that the server time is not known.
Facts facts_with(std::vector<Offer> offers, std::int64_t now = kNow) {
  Facts f;
  f.account_id = "acct";
  f.server_now = now;
  f.take_assets.push_back(
      take::TakeAsset{util::json::decode_text<exchange::custom::AssetContext>(fixture::kBtc).value(),
                      std::nullopt});
  f.offers = std::move(offers);
  return f;
}

// Without a mode the draft's override stays null and the subscription takes the mode of the
// settings, which is approveRequests in the fixture. With a mode, that one wins.
types::SubscriptionView subscription(const std::string& id,
                                     std::optional<HandlingMode> mode = std::nullopt) {
  types::SubscriptionView view;
  view.id = id;
  view.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  view.reviewed->mode_override = mode;
  view.desired_enabled = true;
  return view;
}

store::Saved store_with(std::vector<types::SubscriptionView> subscriptions = {}) {
  store::Saved saved;
  saved.settings = util::json::decode_text<types::MakeSettings>(fixture::kSettings).value();
  // Part of the request token's input, and the revision a saved choice must carry to count. The
  // token text and the choice cases below rely on it being 7.
  saved.configuration_revision = 7;
  for (auto& view : subscriptions) saved.subscriptions.emplace(view.id, std::move(view));
  return saved;
}

// The id q1 and version 2 are what an outcome has to name to apply to this quote.
types::MakeQuote quote(std::string status, std::int64_t valid_until, bool accepted_pending = false) {
  types::MakeQuote q;
  q.quote_id = "q1";
  q.version = 2;
  q.status = std::move(status);
  q.valid_until = valid_until;
  q.accepted_pending = accepted_pending;
  return q;
}

exchange::custom::Closed closure(const std::string& rfq_id, RequestStatus status) {
  exchange::custom::Closed c;
  c.rfq_id = rfq_id;
  c.status = status;
  return c;
}

// A closure is reported beside an offer for the same request. Open and accepted do not end the
// request, so the offer still goes in; the other four statuses keep it out.
TEST(InboxAdmission, ClosedRequestsAreNeverAdmittedOpenAndAcceptedOnesAre) {
  const struct {
    RequestStatus status;
    bool admitted;
  } cases[] = {{RequestStatus::open, true},      {RequestStatus::accepted, true},
               {RequestStatus::filled, false},   {RequestStatus::rejected, false},
               {RequestStatus::expired, false},  {RequestStatus::cancelled, false}};
  for (const auto& c : cases) {
    store::Saved saved = store_with();
    Facts facts = facts_with({offer("r1")});
    facts.closed.push_back(closure("r1", c.status));
    const auto result = ingest_with_expiry(saved, facts, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(saved.inbox.contains("r1"), c.admitted) << static_cast<int>(c.status);
    // The store starts empty, so admitting the offer is the only change the pass could report.
    EXPECT_EQ(result->changed, c.admitted);
  }
}

TEST(InboxAdmission, TheSameOfferAgainChangesNothingAndTheTokenIsStable) {
  store::Saved saved = store_with({subscription("s1")});
  const Facts facts = facts_with({offer("r1")});
  ASSERT_TRUE(ingest_with_expiry(saved, facts, true)->changed);
  // A reference into the store, so it shows what later passes write there.
  const auto& item = saved.inbox.at("r1");
  EXPECT_EQ(item.seen_count, 1u);
  EXPECT_EQ(item.status, InboxStatus::awaitingRequestApproval);
  EXPECT_EQ(item.matching_subscription_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(item.mode, HandlingMode::approveRequests);

  // The token's input written out by hand, keys ascending at every depth.
  const std::string token_input =
      R"({"choice":null,"configurationRevision":7,"matches":["s1"],"mode":"approveRequests",)"
      R"("offer":{"contract":{"computed":{"bound_kind":"exact","breakpoints":[],)"
      R"("max_payout_usd":"250"},"structure":{"assets":[{"asset":"BTCUSDT",)"
      R"("settlement":"spot_1m_candle_close_ending_at_T","source":"binance-spot"}],)"
      R"("expiry":1767203600000,"payoff":{"sum":[{"asset":"BTCUSDT","direction":"above",)"
      R"("kind":"digital","payout_usd":"10","strike":"100000"}]},"size":"1",)"
      R"("version":"structure/v1"}},"rfq_id":"r1","side":"buy","window_ends_at":1767203000000}})";
  // Pins the exact bytes that are hashed. A change in key order, number format or the set of
  // fields would give a different token for the same request, and this comparison would fail.
  EXPECT_EQ(item.request_token, util::sha256::hex(token_input));

  // Copied, since the next pass could rewrite the item that the reference points to.
  const std::string token = item.request_token;
  const auto again = ingest_with_expiry(saved, facts, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_FALSE(again->notice);
  EXPECT_EQ(saved.inbox.at("r1").request_token, token);

  // Other terms under the same RFQ id give the token of their own bytes, and the first terms
  // their first token again, however often the two alternate.
  Offer smaller = offer("r1");
  smaller.contract.structure.size = "0.5";
  std::string smaller_input = token_input;
  const std::string size_one = R"("size":"1")";
  smaller_input.replace(smaller_input.find(size_one), size_one.size(), R"("size":"0.5")");
  // The second pass would catch a token remembered under the RFQ id alone: after the smaller
  // offer, the first one has to get its own token back.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(types::request_token(std::nullopt, 7, {"s1"}, HandlingMode::approveRequests, smaller),
              util::sha256::hex(smaller_input));
    EXPECT_EQ(types::request_token(std::nullopt, 7, {"s1"}, HandlingMode::approveRequests,
                                   offer("r1")),
              token);
  }
}

TEST(InboxAdmission, ExpiryClosuresAndOutcomes) {
  // The same 600,000 ms step back from the expiry that the fixture takes, giving kNow + 3,000,000.
  // The window counts as ended from this very millisecond: equal to now closes the item, one
  // before does not.
  const std::int64_t window_end = kExpiry - 600'000;
  struct Case {
    const char* name;
    std::optional<types::MakeQuote> quote;
    InboxStatus status;
    std::int64_t now;
    // Passed as the last argument of ingest; when false, an ended window closes nothing.
    bool expire;
    InboxStatus after;
  };
  const Case cases[] = {
      {"window end equal to now", std::nullopt, InboxStatus::received, window_end, true,
       InboxStatus::closed},
      {"one before", std::nullopt, InboxStatus::received, window_end - 1, true,
       InboxStatus::received},
      {"server time 0", std::nullopt, InboxStatus::received, 0, true, InboxStatus::received},
      {"expire false", std::nullopt, InboxStatus::received, window_end + 5, false,
       InboxStatus::received},
      // Projected afresh (the item had no token yet), but not closed.
      {"accepted pending survives", quote("live", window_end, true), InboxStatus::live,
       window_end + 5, true, InboxStatus::received},
      {"declined stays declined", std::nullopt, InboxStatus::declined, window_end + 5, true,
       InboxStatus::declined},
  };
  for (const auto& c : cases) {
    store::Saved saved = store_with();
    // No offers are routed here, so the item put straight into the store is judged on its own
    // status, quote and window.
    Facts facts = facts_with({}, c.now);
    types::InboxItem item;
    item.rfq_id = "r1";
    item.offer = offer("r1");
    item.status = c.status;
    item.quote = c.quote;
    saved.inbox.emplace("r1", item);
    ASSERT_TRUE(ingest_with_expiry(saved, facts, c.expire)) << c.name;
    const auto& after = saved.inbox.at("r1");
    EXPECT_EQ(after.status, c.after) << c.name;
    if (c.after == InboxStatus::closed) {
      EXPECT_EQ(after.reason, kWindowEndedReason) << c.name;
      // A closed item has no token, so nothing can be approved against it any more.
      EXPECT_EQ(after.request_token, "") << c.name;
    }
  }

  // An outcome other than "live" clears accepted-pending; the next expiry pass closes the item.
  store::Saved saved = store_with();
  types::InboxItem item;
  item.rfq_id = "r1";
  item.offer = offer("r1");
  item.status = InboxStatus::live;
  item.quote = quote("live", window_end, true);
  saved.inbox.emplace("r1", item);
  // Five milliseconds past both the window end and the quote's validity, so only accepted-pending
  // still keeps the item from closing.
  Facts facts = facts_with({}, window_end + 5);
  exchange::custom::QuoteOutcome outcome;
  outcome.rfq_id = "r1";
  outcome.quote_id = "q1";
  outcome.version = 2;
  outcome.outcome = QuoteStatus::expired;
  facts.outcomes.push_back(outcome);
  // Expiry is off, which separates the two steps: this pass only applies the outcome and clears
  // accepted-pending, and the pass after it is then free to close the item.
  ASSERT_TRUE(ingest_with_expiry(saved, facts, false));
  EXPECT_FALSE(saved.inbox.at("r1").quote->accepted_pending);
  EXPECT_EQ(saved.inbox.at("r1").quote->status, "expired");
  EXPECT_NE(saved.inbox.at("r1").status, InboxStatus::closed);
  ASSERT_TRUE(ingest_with_expiry(saved, facts, true));
  EXPECT_EQ(saved.inbox.at("r1").status, InboxStatus::closed);

  // "won" closes at once; an outcome for another version changes nothing.
  store::Saved won = store_with();
  // `item` still holds the live, accepted-pending quote, because the store above worked on its own
  // copy.
  won.inbox.emplace("r1", item);
  outcome.outcome = QuoteStatus::won;
  // At kNow the window is still open, so the closure checked below can come only from the won
  // outcome.
  Facts won_facts = facts_with({});
  won_facts.outcomes = {outcome};
  // Version 3 against the quote's 2: the id matches but the outcome belongs to another version, so
  // the quote stays live.
  won_facts.outcomes.back().version = 3;
  ASSERT_TRUE(ingest_with_expiry(won, won_facts, true));
  EXPECT_EQ(won.inbox.at("r1").quote->status, "live");
  won_facts.outcomes.back().version = 2;
  ASSERT_TRUE(ingest_with_expiry(won, won_facts, true));
  EXPECT_EQ(won.inbox.at("r1").status, InboxStatus::closed);
  EXPECT_EQ(won.inbox.at("r1").quote->status, "won");
}

// A declined item survives the end of its window, as the table above shows, but not a closure from
// the exchange. The quote is kept so that the record still says what was offered.
TEST(InboxAdmission, AClosedRequestClosesADeclinedItemAndKeepsItsQuote) {
  store::Saved saved = store_with();
  types::InboxItem item;
  item.rfq_id = "r1";
  item.offer = offer("r1");
  item.status = InboxStatus::declined;
  // A filled-in token, so that the check for an empty one proves it was cleared.
  item.request_token = std::string(64, 'a');
  item.quote = quote("live", kNow + 10'000);
  saved.inbox.emplace("r1", item);
  Facts facts = facts_with({});
  facts.closed.push_back(closure("r1", RequestStatus::cancelled));
  ASSERT_TRUE(ingest_with_expiry(saved, facts, true));
  const auto& after = saved.inbox.at("r1");
  EXPECT_EQ(after.status, InboxStatus::closed);
  EXPECT_EQ(after.reason, kClosedReason);
  EXPECT_EQ(after.request_token, "");
  EXPECT_TRUE(after.quote);
}

TEST(InboxProjection, ModesChoicesAndEligibility) {
  struct Case {
    const char* name;
    std::vector<types::SubscriptionView> subscriptions;
    std::optional<std::string> choice;
    // Read only when `choice` is set; 7 is the store's current revision and 6 an outdated one.
    std::uint64_t choice_revision;
    std::function<void(store::Saved&, Facts&)> change;
    InboxStatus status;
    std::optional<HandlingMode> mode;
    std::optional<std::string_view> reason;
  };
  const auto none = [](store::Saved&, Facts&) {};
  const Case cases[] = {
      {"no subscriptions", {}, std::nullopt, 0, none, InboxStatus::received, std::nullopt,
       kNoMatchReason},
      {"asset not allowed", {subscription("s1")}, std::nullopt, 0,
       [](store::Saved& s, Facts&) { s.settings.limits.allowed_assets = {"ETHUSDT"}; },
       InboxStatus::received, std::nullopt, kNoMatchReason},
      {"no listed assets", {subscription("s1")}, std::nullopt, 0,
       [](store::Saved&, Facts& f) { f.take_assets.clear(); }, InboxStatus::received,
       std::nullopt, kNoMatchReason},
      {"size above maxSize", {subscription("s1")}, std::nullopt, 0,
       [](store::Saved& s, Facts&) { s.settings.limits.max_size = "0.5"; },
       InboxStatus::received, std::nullopt, kNoMatchReason},
      {"two approveRequests", {subscription("s1"), subscription("s2")}, std::nullopt, 0, none,
       InboxStatus::awaitingRequestApproval, HandlingMode::approveRequests, std::nullopt},
      {"modes disagree",
       {subscription("s1", HandlingMode::approveQuotes), subscription("s2", HandlingMode::automatic)},
       std::nullopt, 0, none, InboxStatus::needsChoice, std::nullopt, kModeConflictReason},
      {"valid choice",
       {subscription("s1", HandlingMode::approveQuotes), subscription("s2", HandlingMode::automatic)},
       "s2", 7, none, InboxStatus::received, HandlingMode::automatic, std::nullopt},
      {"choice from an older revision",
       {subscription("s1", HandlingMode::approveQuotes), subscription("s2", HandlingMode::automatic)},
       "s2", 6, none, InboxStatus::needsChoice, std::nullopt, kModeConflictReason},
      {"archived", {[] { auto v = subscription("s1"); v.archived = true; return v; }()},
       std::nullopt, 0, none, InboxStatus::received, std::nullopt, kNoMatchReason},
  };
  for (const auto& c : cases) {
    store::Saved saved = store_with(c.subscriptions);
    Facts facts = facts_with({offer("r1")});
    // Applied before the first pass, so the offer is admitted under the changed settings or
    // assets. A request that matches nothing is still admitted, only without a mode and with a
    // reason.
    c.change(saved, facts);
    ASSERT_TRUE(ingest_with_expiry(saved, facts, true)) << c.name;
    auto& item = saved.inbox.at("r1");
    // A choice is stored on an item, so the item must exist first. In the valid case the first
    // pass leaves needsChoice, because the two modes disagree; s2 chosen at revision 7 then
    // settles it as automatic, and the second projection moves the item to received.
    if (c.choice) {
      item.selected_subscription_id = c.choice;
      item.selection_revision = c.choice_revision;
      project(saved, facts);
    }
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.mode, c.mode) << c.name;
    EXPECT_EQ(item.reason, c.reason) << c.name;
    EXPECT_EQ(item.request_token.size(), 64u) << c.name;
    // A choice made at revision 6 is removed from the item, not just ignored, so it cannot come
    // back into force later.
    if (!c.choice || c.choice_revision != 7) {
      EXPECT_FALSE(item.selected_subscription_id) << c.name;
    }
  }
}

TEST(InboxProjection, AConfigurationChangeMovesALiveItemBackAndDropsItsDraft) {
  store::Saved saved = store_with({subscription("s1", HandlingMode::automatic)});
  const Facts facts = facts_with({offer("r1")});
  ASSERT_TRUE(ingest_with_expiry(saved, facts, true));
  auto& item = saved.inbox.at("r1");
  ASSERT_EQ(item.status, InboxStatus::received);
  // Set by hand as a publication would leave it, since projection alone gives received for an
  // automatic item.
  item.status = InboxStatus::live;
  item.draft_quote = types::QuoteDraft{};
  project(saved, facts);
  EXPECT_EQ(item.status, InboxStatus::live);  // nothing changed: the status and draft stay
  EXPECT_TRUE(item.draft_quote);

  const std::string token = item.request_token;
  // From 7 to 8. The revision is part of the token's input, so the token changes although the
  // offer and the matches do not, and the item is projected afresh.
  saved.configuration_revision += 1;
  project(saved, facts);
  EXPECT_EQ(item.status, InboxStatus::received);
  EXPECT_FALSE(item.draft_quote);
  EXPECT_NE(item.request_token, token);
}

// A full inbox: 500 items, each closed or open as the case says, all with window ends before now.
store::Saved full_inbox(InboxStatus status, std::int64_t now) {
  store::Saved saved = store_with();
  for (int i = 0; i < 500; ++i) {
    char id[16];
    // Padded with zeros, so that the ids sort as text in the order of their numbers.
    std::snprintf(id, sizeof id, "a%03d", i);
    types::InboxItem item;
    item.rfq_id = id;
    // Window ends spread from now - 500 s; item a250 ends first.
    item.offer = offer(id, now - 500'000 + 600'000 + (i == 250 ? -1000 : i * 10));
    item.status = status;
    // With the 600,000 ms taken off again, a250's window ended at now - 501,000, a000's at now -
    // 500,000 and a499's at now - 495,010. So a000 is next in line whenever a250 may not be
    // removed.
    saved.inbox.emplace(id, item);
  }
  return saved;
}

TEST(InboxAdmission, AFullInboxMakesRoomFromFinishedItemsOrSkipsTheOffer) {
  struct Case {
    const char* name;
    InboxStatus status;
    std::function<void(store::Saved&, Facts&)> change;
    bool admitted;
    // The item that has to make room, or none when the offer is skipped.
    std::optional<std::string> removed;
  };
  const auto none = [](store::Saved&, Facts&) {};
  // An item is removable when it is closed or declined, is not among the routed offers, has no
  // accepted-pending quote and no unknown quote that is still valid. Validity ends at equality:
  // `server_now + 1` protects a250, `server_now` does not.
  const Case cases[] = {
      {"all open", InboxStatus::received, none, false, std::nullopt},
      {"all closed: oldest window end goes", InboxStatus::closed, none, true, "a250"},
      {"oldest still routed: the next goes", InboxStatus::closed,
       [](store::Saved& s, Facts& f) { f.offers.insert(f.offers.begin(), s.inbox.at("a250").offer); },
       true, "a000"},
      {"oldest accepted pending: the next goes", InboxStatus::declined,
       [](store::Saved& s, Facts&) { s.inbox.at("a250").quote = quote("live", 0, true); }, true,
       "a000"},
      {"a restarted quote of unknown status still valid stays", InboxStatus::closed,
       [](store::Saved& s, Facts& f) { s.inbox.at("a250").quote = quote("unknown", f.server_now + 1); },
       true, "a000"},
      {"one expired unknown quote goes", InboxStatus::closed,
       [](store::Saved& s, Facts& f) { s.inbox.at("a250").quote = quote("unknown", f.server_now); },
       true, "a250"},
      {"server time unknown", InboxStatus::closed,
       [](store::Saved&, Facts& f) { f.server_now = 0; }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    store::Saved saved = full_inbox(c.status, kNow);
    Facts facts = facts_with({offer("new")});
    // Runs once both sides are built, because some changes copy an offer out of the store or take
    // a time from the facts.
    c.change(saved, facts);
    // Expiry is on and all 500 windows have ended, yet in the "all open" case the offer is
    // skipped: items that this same pass would close do not make room for it.
    const auto result = ingest_with_expiry(saved, facts, true);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(saved.inbox.contains("new"), c.admitted) << c.name;
    // The size holds either way: one item goes for the one that comes, or nothing moves.
    EXPECT_EQ(saved.inbox.size(), 500u) << c.name;
    if (c.removed) {
      EXPECT_FALSE(saved.inbox.contains(*c.removed)) << c.name;
    }
    if (c.admitted) {
      EXPECT_FALSE(result->notice) << c.name;
    } else {
      EXPECT_EQ(result->notice, types::sentence::kInboxFull) << c.name;
    }
  }

  // 499 items: the new offer is admitted without removing anything.
  store::Saved room = full_inbox(InboxStatus::received, kNow);
  room.inbox.erase("a499");
  ASSERT_TRUE(ingest_with_expiry(room, facts_with({offer("new")}), false));
  EXPECT_EQ(room.inbox.size(), 500u);
  EXPECT_TRUE(room.inbox.contains("new"));

  // The same after a restart: the store read back behaves alike.
  store::Saved reread = full_inbox(InboxStatus::closed, kNow);
  // Through the saved text and back, so the choice of the item to remove must rest only on what is
  // written to the file.
  reread.inbox = types::inbox_from_text(types::inbox_to_text(reread.inbox)).value();
  ASSERT_TRUE(ingest_with_expiry(reread, facts_with({offer("new")}), true));
  EXPECT_TRUE(reread.inbox.contains("new"));
  EXPECT_FALSE(reread.inbox.contains("a250"));
}

TEST(InboxAdmission, AChangedOfferIsSkippedAndTheOffersBesideItGoOn) {
  store::Saved saved = store_with({subscription("s1")});
  ASSERT_TRUE(ingest_with_expiry(saved, facts_with({offer("r1")}), true));
  // A copy, so that the comparison after the second pass is with the terms first admitted.
  const Offer first = saved.inbox.at("r1").offer;
  Offer changed = offer("r1");
  changed.contract.structure.size = "0.5";
  // The conflicting offer comes first, so r2 is admitted only if the pass goes on after skipping
  // it.
  Facts facts = facts_with({changed, offer("r2")});
  // Names a request the inbox does not hold, which must not make the pass fail.
  facts.closed.push_back(closure("r3", RequestStatus::filled));
  const auto result = ingest_with_expiry(saved, facts, true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->notice, types::sentence::kConflictingOffer);
  // The change is r2's admission; r1 keeps its first terms.
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(saved.inbox.at("r1").offer, first);
  EXPECT_TRUE(saved.inbox.contains("r2"));
  // The conflict is read from the stored item against the offers in the facts: r1 has size 1
  // against 0.5, while r2 equals its offer.
  EXPECT_TRUE(conflicting(saved.inbox.at("r1"), facts));
  EXPECT_FALSE(conflicting(saved.inbox.at("r2"), facts));
}

}  // namespace
}  // namespace lane_b::make::inbox
