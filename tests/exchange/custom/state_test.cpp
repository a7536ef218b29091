/*
 * Feeds sequences of exchange messages to State::apply and checks the state they leave behind.
 * Small factories turn recorded payloads into messages, changing just the fields a case is about,
 * and return callables that a step runs when its turn comes. A table of sequences drives one
 * parameterized test: it starts from an empty state, runs the optional setup, folds the steps in
 * order, compares each result with the step's expected error and ends with the sequence's check.
 * The tests after it cover a closure derived from a status, the state's JSON text and the spelling
 * of quote keys.
 */
#include "exchange/custom/state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// ---- messages, built from the recorded payloads when a sequence runs ----

template <typename R>
R recorded(const char* fixture) {
  auto record = util::json::decode<R>(fixtures::load(fixture));
  // Throws instead of using ASSERT_TRUE, because a fatal gtest assertion needs a function
  // returning void and this one has to return the decoded record.
  if (!record) throw std::runtime_error(record.error());
  return std::move(*record);
}

using Make = std::function<Message()>;
using S = RequestStatus;
using Q = QuoteStatus;

// Everything but the detail is fixed, so two reasons made here differ only by their detail and a
// check can tell from it which message supplied the reason.
Reason reason(std::string detail) {
  return Reason{"conflict", std::move(detail), "window_expired", std::nullopt};
}

// A fill of the recorded contract on rfq_1; it matches the recorded settlement of the same id.
Fill fill(std::string id, std::int64_t fee = 1205000) {
  // Starts from the recorded fill so that the terms shared with the recorded settlement agree. Two
  // calls with one id and different fees give the conflicting pair the refusal cases need.
  Fill f = recorded<Fill>("ws_custom_fill_maker");
  f.fill_id = std::move(id);
  f.fee = fee;
  return f;
}

Settlement settlement(std::string fill_id, std::int64_t payout = 196875000) {
  // The payout is the counterpart of the fee in a fill: two settlements of one fill with payouts
  // 100 and 200 are the same record with changed content.
  Settlement s = recorded<Settlement>("ws_custom_settlement_settled");
  s.fill_id = std::move(fill_id);
  s.payout = payout;
  return s;
}

// Setups use this to seed a position under its fill's id; the checks then ask only whether that
// key is still there.
Position position(std::string fill_id) {
  return Position{"custom", fill(std::move(fill_id)), "192"};
}

// The parts of a status that the cases vary. Cases fill it with designated initializers, which C++
// accepts only in declaration order, so moving a member here breaks the table below.
struct St {
  std::string rfq = "rfq_1";
  S status = S::open;
  std::int64_t at = 100;                         // updated_at
  std::string tag = "c";                         // client_rfq_id, to tell snapshots apart
  std::optional<Fill> with_fill = std::nullopt;  // the embedded fill
  std::string detail = "Closed.";                // the reason's detail on a final status
};

RfqStatus rfq_status(const St& shape) {
  RfqStatus s = recorded<RfqStatus>("ws_custom_rfq_status_open");
  s.rfq_id = shape.rfq;
  s.status = shape.status;
  s.updated_at = shape.at;
  s.client_rfq_id = shape.tag;
  s.fill = shape.with_fill;
  // Clears whatever reason the recording has, so that a reason is present exactly when the status
  // is final. The closure derived from a final status is compared with one that carries this
  // reason.
  s.reason.reset();
  if (is_terminal(shape.status)) s.reason = reason(shape.detail);
  return s;
}

// Captures the shape by value, since the callable is stored in the table and runs long after the
// argument is gone. An embedded fill is already loaded by then; the status around it is built per
// call.
Make status(St shape) {
  return [shape] { return Message(rfq_status(shape)); };
}

Make status_page(std::vector<St> shapes) {
  return [shapes] {
    RfqsPage page{1, std::nullopt, {}};
    // Statuses enter the page in the given order, which the page cases depend on: entries before a
    // conflict are folded in and those after it are not.
    for (const St& shape : shapes) page.requests.push_back(rfq_status(shape));
    return Message(std::move(page));
  };
}

// Offers replace one another by arrival, and the window end is what tells them apart: after 1000
// and then 2000 for the same rfq, the state holds 2000.
Make offer(std::string rfq, std::int64_t window_ends_at = 1767224700000) {
  return [rfq, window_ends_at] {
    Offer o = recorded<Offer>("ws_custom_rfq_offer_routed");
    o.rfq_id = rfq;
    o.window_ends_at = window_ends_at;
    return Message(std::move(o));
  };
}

// Takes live statuses as well as final ones, because one case sends closures marked accepted and
// open and expects them to change nothing.
Make closed(std::string rfq, S status, std::int64_t at, std::string detail = "Closed.") {
  return [=] { return Message(Closed{rfq, status, reason(detail), at}); };
}

// The premium doubles as a label for the quote that survived. Version is compared before time:
// version 3 at 50 replaces version 2 at 100, while version 1 at 500 does not. Within one version
// an earlier time loses and an equal one replaces. Once a quote is final, such as withdrawn, even
// a higher version is ignored.
Make quote(std::string id, std::uint64_t version, Q status, std::int64_t at,
           std::string premium = "120.5", std::string rfq = "rfq_1") {
  return [=] {
    Quote q = recorded<Quote>("ws_custom_quote_live");
    q.rfq_id = rfq;
    q.quote_id = id;
    q.version = version;
    q.status = status;
    q.updated_at = at;
    q.premium_usd = premium;
    return Message(std::move(q));
  };
}

// Only the version ranks outcomes of a quote: version 3 at 50 replaces version 3 at 100 although
// its time is earlier, and version 2 after version 3 is dropped.
Make outcome(std::string quote_id, std::uint64_t version, Q result, std::int64_t at = 100) {
  return [=] {
    return Message(QuoteOutcome{"rfq_1", quote_id, version, result, std::nullopt, at});
  };
}

Make fill_message(Fill f) {
  return [f] { return Message(f); };
}

Make settlement_message(Settlement s) {
  return [s] { return Message(s); };
}

TradePrint trade_print(std::string id) {
  TradePrint p = recorded<TradePrint>("ws_custom_trade_print_one");
  p.print_id = std::move(id);
  return p;
}

Make print(std::string id) {
  return [id] { return Message(trade_print(id)); };
}

Make trades_page(std::vector<std::string> ids) {
  return [ids] {
    TradesPage page;
    for (const auto& id : ids) page.data.push_back(trade_print(id));
    return Message(std::move(page));
  };
}

// Acknowledgments are keyed by update_id; the rfq text serves to recognize a replacement, as
// "again" does for id 7.
Make ack(std::uint64_t update_id, std::string rfq = "r") {
  return [=] { return Message(Ack{update_id, "custom_rfq", "accepted", {}, rfq, {}, {}, {}}); };
}

// Covers from up to but not including to, so ("m", 0, 150) gives m000 to m149. The zero padding
// makes byte order agree with numeric order for numbers up to 999, which the eviction cases rely
// on.
std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%s%03d", prefix, i);
    ids.emplace_back(id);
  }
  return ids;
}

// ---- sequences ----

struct Step {
  Make make;
  std::string error = {};      // empty: the message is folded in or ignored
  // Set for a page that fails partway. It switches off the comparison with the state before the
  // step, so the sequence's check has to say what was kept.
  bool keeps_earlier = false;  // a page: what came before the failure stays
};
using Steps = std::vector<Step>;

// Takes the left side by value and appends to that copy, which lets the table join step lists
// without changing either of them.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Steps prints(const std::vector<std::string>& ids) {
  Steps steps;
  for (const auto& id : ids) steps.push_back({print(id)});
  return steps;
}

struct Sequence {
  std::string name;
  Steps steps;
  std::function<void(const State&)> check;
  // Runs on the empty state before the first step and may write to it directly, which is how the
  // settlement cases get positions to remove.
  std::function<void(State&)> setup = nullptr;
};

// Errors are compared as whole strings, so a change of wording in the state code has to be
// repeated here.
constexpr const char* kFillChanged = "Custom fill immutable terms changed";
constexpr const char* kSettlementChanged = "Custom settlement immutable terms changed";
constexpr const char* kStateSettlementMismatch = "Custom settlement did not match immutable fill";

std::string premium_of(const State& state, const char* key) {
  // Uses at, which throws for an absent key, so a misspelled key fails the test instead of
  // yielding an empty premium.
  return state.quotes.at(key).premium_usd;
}

const std::vector<Sequence>& sequences() {
  // Built once, on the first call. Fills and settlements passed as arguments are loaded at that
  // moment, so an unreadable recording throws here, before a sequence has started.
  static const std::vector<Sequence> all{
      // acknowledgments
      {"AcknowledgmentsKeepTheNewest200",
       [] {
         Steps steps;
         // Counts down so that newest has to mean the highest id, not the last to arrive: 201 to 2
         // fill the 200 places, and 1, arriving last, is the one left out. The unsigned counter
         // stops at 0 without wrapping.
         for (std::uint64_t id = 201; id >= 1; --id) steps.push_back({ack(id)});
         return steps;
       }(),
       [](const State& s) {
         ASSERT_EQ(s.acknowledgments.size(), 200u);
         EXPECT_EQ(s.acknowledgments.begin()->first, 2u);
         EXPECT_EQ(s.acknowledgments.rbegin()->first, 201u);
       }},
      {"RepeatedAcknowledgmentReplacesAndEvictsNothing",
       [] {
         Steps steps;
         for (std::uint64_t id = 1; id <= 200; ++id) steps.push_back({ack(id)});
         // The store is full at this point. Making room before noticing that id 7 is already
         // present would push out id 1, which the check looks for.
         steps.push_back({ack(7, "again")});
         return steps;
       }(),
       [](const State& s) {
         EXPECT_EQ(s.acknowledgments.size(), 200u);
         EXPECT_EQ(s.acknowledgments.begin()->first, 1u);
         EXPECT_EQ(s.acknowledgments.at(7).rfq_id, "again");
       }},
      {"WithdrawAllAckAndPreviewAreIgnored",
       {{[] {
          // Neither this message nor the preview has a place in the state, so applying them must
          // succeed and leave it equal to a fresh one.
          return Message(maker::WithdrawAllAck{5, 2, 100});
        }},
        {[] { return Message(recorded<Preview>("http_post_custom_rfqs_preview_two_assets")); }}},
       [](const State& s) { EXPECT_EQ(s, State{}); }},

      // RFQ statuses
      {"OlderStatusIsDroppedEqualOneApplies",
       {{status({.at = 100, .tag = "first"})},
        {status({.at = 99, .tag = "older"})},
        {status({.at = 100, .tag = "same time"})}},
       [](const State& s) { EXPECT_EQ(s.requests.at("rfq_1").client_rfq_id, "same time"); }},
      {"FinalStatusIsNeverReplacedByAnother",
       {{status({.status = S::expired, .at = 100, .detail = "first"})},
        {status({.status = S::filled, .at = 200, .with_fill = fill("fill_9")})},
        {status({.status = S::open, .at = 300})}},
       [](const State& s) {
         EXPECT_EQ(s.requests.at("rfq_1").status, S::expired);
         // A status that arrives after a different final one is ignored whole, embedded fill
         // included. This differs from a status that is merely older than a live one, whose fill
         // is still recorded.
         EXPECT_TRUE(s.records.fills.empty()) << "the ignored status's fill was applied";
         EXPECT_EQ(s.closed.at("rfq_1").reason->detail, "first");
       }},
      {"SameFinalStatusNewerRewritesTheClosure",
       {{status({.status = S::expired, .at = 100, .detail = "first"})},
        {status({.status = S::expired, .at = 200, .detail = "second"})},
        {status({.status = S::expired, .at = 150, .detail = "stale"})}},
       [](const State& s) {
         EXPECT_EQ(s.closed.at("rfq_1").reason->detail, "second");
         // Times run 100, 200, 150: the second rewrites both request and closure, the third is
         // older than 200 and touches neither.
         EXPECT_EQ(s.closed.at("rfq_1").updated_at, 200);
         EXPECT_EQ(s.requests.at("rfq_1").updated_at, 200);
       }},
      {"FinalStatusClosesAndRemovesTheOffer",
       {{offer("rfq_1")}, {offer("rfq_2")}, {status({.status = S::cancelled, .at = 100})}},
       [](const State& s) {
         EXPECT_FALSE(s.offers.contains("rfq_1"));
         EXPECT_TRUE(s.offers.contains("rfq_2"));
         // The closure is derived from the status alone: its rfq id, status, reason and updated_at
         // become the four members of Closed.
         EXPECT_EQ(s.closed.at("rfq_1"), (Closed{"rfq_1", S::cancelled, reason("Closed."), 100}));
       }},
      {"LiveStatusesCloseNothing",
       {{offer("rfq_1")},
        {status({.status = S::open})},
        {status({.status = S::accepted, .at = 101})}},
       [](const State& s) {
         EXPECT_TRUE(s.closed.empty());
         EXPECT_TRUE(s.offers.contains("rfq_1"));
         EXPECT_EQ(s.requests.at("rfq_1").status, S::accepted);
       }},
      {"ConflictingEmbeddedFillStoresNeitherStatusNorClosure",
       {{fill_message(fill("fill_1", 1205000))},
        {status({.status = S::filled, .with_fill = fill("fill_1", 99)}), kFillChanged}},
       [](const State& s) {
         // The embedded fill has fee 99 against the stored 1205000. It must be checked before the
         // status is stored, otherwise a refused message would leave a request or a closure
         // behind.
         EXPECT_TRUE(s.requests.empty());
         EXPECT_TRUE(s.closed.empty());
         EXPECT_EQ(s.records.fills.at("fill_1").fee, 1205000);
       }},
      {"EmbeddedFillOfAnOlderSnapshotStays",
       {{status({.status = S::accepted, .at = 200})},
        {status({.status = S::filled, .at = 150, .with_fill = fill("fill_1")})}},
       [](const State& s) {
         // The status at 150 loses to the accepted one at 200, so no closure follows from it, yet
         // its fill is recorded: whether a fill counts does not depend on the age of its snapshot.
         EXPECT_TRUE(s.records.fills.contains("fill_1"));
         EXPECT_EQ(s.requests.at("rfq_1").status, S::accepted);
         EXPECT_TRUE(s.closed.empty());
       }},

      // offers and closures
      {"OfferAfterClosureIsIgnored",
       {{closed("rfq_1", S::expired, 100)}, {offer("rfq_1")}},
       [](const State& s) { EXPECT_TRUE(s.offers.empty()); }},
      {"RepeatedOfferReplacesTheEarlierOne",
       {{offer("rfq_1", 1000)}, {offer("rfq_1", 2000)}},
       [](const State& s) { EXPECT_EQ(s.offers.at("rfq_1").window_ends_at, 2000); }},
      {"ClosureOfALiveStatusChangesNothing",
       {{offer("rfq_1")}, {closed("rfq_1", S::accepted, 100)}, {closed("rfq_1", S::open, 100)}},
       [](const State& s) {
         // Only a final status may close an rfq. Acting on accepted or open would drop an offer
         // that is still live.
         EXPECT_TRUE(s.closed.empty());
         EXPECT_TRUE(s.offers.contains("rfq_1"));
       }},
      {"LaterClosureReplacesWhateverItsTime",
       {{closed("rfq_1", S::expired, 200, "first")}, {closed("rfq_1", S::cancelled, 100, "then")}},
       [](const State& s) {
         // Closure messages are not ordered by time, unlike statuses: the one at 100 replaces the
         // one at 200 because it came later.
         EXPECT_EQ(s.closed.at("rfq_1"), (Closed{"rfq_1", S::cancelled, reason("then"), 100}));
       }},

      // quotes
      {"QuoteVersionsAndUpdates",
       {{quote("q_1", 2, Q::live, 100, "v2 at 100")},
        {quote("q_1", 1, Q::live, 500, "v1")},
        {quote("q_1", 2, Q::live, 99, "v2 earlier")}},
       [](const State& s) { EXPECT_EQ(premium_of(s, R"(["rfq_1","q_1"])"), "v2 at 100"); }},
      {"QuoteSameUpdateReplaces",
       {{quote("q_1", 2, Q::live, 100, "first")}, {quote("q_1", 2, Q::live, 100, "second")}},
       [](const State& s) { EXPECT_EQ(premium_of(s, R"(["rfq_1","q_1"])"), "second"); }},
      {"QuoteHigherVersionReplacesWhateverItsTime",
       {{quote("q_1", 2, Q::live, 100, "v2")}, {quote("q_1", 3, Q::live, 50, "v3")}},
       [](const State& s) { EXPECT_EQ(premium_of(s, R"(["rfq_1","q_1"])"), "v3"); }},
      {"FinalQuoteIsNeverReplaced",
       {{quote("q_1", 2, Q::withdrawn, 100, "withdrawn")},
        {quote("q_1", 3, Q::live, 200, "v3")},
        {quote("q_1", 4, Q::won, 300, "won")}},
       [](const State& s) { EXPECT_EQ(premium_of(s, R"(["rfq_1","q_1"])"), "withdrawn"); }},
      {"QuotesAreKeyedByBothIds",
       {{quote("q_1", 1, Q::live, 100, "a", "rfq_1")},
        {quote("q_1", 1, Q::live, 100, "b", "rfq_2")},
        {quote("q\"2", 1, Q::live, 100, "c", "rfq_1")}},
       [](const State& s) {
         // The same quote id under two rfqs makes two entries, and a third comes from an id
         // containing a quotation mark, which appears escaped inside its key.
         EXPECT_EQ(s.quotes.size(), 3u);
         EXPECT_EQ(premium_of(s, R"(["rfq_2","q_1"])"), "b");
         EXPECT_EQ(premium_of(s, R"(["rfq_1","q\"2"])"), "c");
       }},

      // outcomes
      {"OutcomesByQuoteId",
       {{quote("q_1", 3, Q::live, 100)},
        {outcome("q_1", 3, Q::won)},
        {outcome("q_2", 1, Q::lost)},
        {outcome("q_1", 2, Q::expired)}},
       [](const State& s) {
         // Outcomes are keyed by quote id alone and need no stored quote: q_2 has an outcome but
         // was never quoted. The expired outcome for q_1 has version 2, below the stored 3, and is
         // dropped.
         EXPECT_EQ(s.outcomes.size(), 2u);
         EXPECT_EQ(s.outcomes.at("q_1").outcome, Q::won);
         EXPECT_EQ(s.outcomes.at("q_2").outcome, Q::lost);
         EXPECT_EQ(s.quotes.begin()->second.status, Q::live) << "an outcome changed a quote";
       }},
      {"OutcomeOfTheSameVersionReplaces",
       {{outcome("q_1", 3, Q::won, 100)}, {outcome("q_1", 3, Q::lost, 50)}},
       [](const State& s) { EXPECT_EQ(s.outcomes.at("q_1").outcome, Q::lost); }},

      // fills and settlements
      {"IdenticalRepeatsChangeNothing",
       {{fill_message(fill("fill_2"))},
        {settlement_message(settlement("fill_2"))},
        {fill_message(fill("fill_2"))},
        {settlement_message(settlement("fill_2"))}},
       [](const State& s) {
         EXPECT_EQ(s.records.fills.size(), 1u);
         EXPECT_EQ(s.records.settlements.size(), 1u);
       }},
      {"FillWithChangedTermsIsRefused",
       {{fill_message(fill("fill_2", 1))}, {fill_message(fill("fill_2", 2)), kFillChanged}},
       [](const State& s) { EXPECT_EQ(s.records.fills.at("fill_2").fee, 1); }},
      {"SettlementWithChangedContentIsRefused",
       {{settlement_message(settlement("fill_2", 100))},
        {settlement_message(settlement("fill_2", 200)), kSettlementChanged}},
       [](const State& s) { EXPECT_EQ(s.records.settlements.at("fill_2").payout, 100); }},
      {"SettlementBeforeItsFillRemovesThePositionAndWaits",
       {{settlement_message(settlement("fill_2"))}, {fill_message(fill("fill_2"))}},
       [](const State& s) {
         // The settlement removes the position at once, without waiting for its fill, and the fill
         // arriving later must not bring it back. The position of fill_3 shows that only the
         // matching id is removed.
         EXPECT_FALSE(s.records.positions.contains("fill_2"));
         EXPECT_TRUE(s.records.positions.contains("fill_3"));
         EXPECT_TRUE(s.records.fills.contains("fill_2"));
         EXPECT_TRUE(s.records.settlements.contains("fill_2"));
       },
       [](State& s) {
         s.records.positions["fill_2"] = position("fill_2");
         s.records.positions["fill_3"] = position("fill_3");
       }},
      {"LateFillIsHeldAgainstItsSettlement",
       {{settlement_message(settlement("fill_2"))},
        {[] {
           Fill other = fill("fill_2");
           // One changed term is enough for a mismatch. The settlement arrived first and stays, so
           // the refusal falls on the fill.
           other.rfq_id = "rfq_other";
           return Message(other);
         },
         kStateSettlementMismatch}},
       [](const State& s) {
         EXPECT_TRUE(s.records.fills.empty());
         EXPECT_TRUE(s.records.settlements.contains("fill_2"));
       }},
      {"SettlementIsHeldAgainstItsFill",
       {{fill_message(fill("fill_2"))},
        {[] {
           Settlement other = settlement("fill_2");
           // The settlement otherwise matches the stored fill, so the refusal rests on the
           // recorded side being something other than buy.
           other.side = Side::buy;
           return Message(other);
         },
         kStateSettlementMismatch}},
       [](const State& s) {
         EXPECT_TRUE(s.records.settlements.empty());
         // The match with the fill has to be checked before the position is removed, or a refused
         // settlement would still cost the position.
         EXPECT_TRUE(s.records.positions.contains("fill_2")) << "a refused settlement removed it";
       },
       [](State& s) { s.records.positions["fill_2"] = position("fill_2"); }},

      // prints
      {"PrintsEvictTheSmallestIdByteWise", prints({"B1", "A9"}) + prints(numbered("C", 0, 199)),
       [](const State& s) {
         // 2 + 199 prints are one more than the 200 kept. A9 sorts below B1 and the C ids, so it
         // goes even though B1 arrived earlier.
         EXPECT_EQ(s.prints.size(), 200u);
         EXPECT_FALSE(s.prints.contains("A9"));
         EXPECT_TRUE(s.prints.contains("B1"));
       }},
      {"PrintIdTenGoesBeforeNine", prints({"9", "10"}) + prints(numbered("X", 0, 199)),
       [](const State& s) {
         // Ids are compared as text: "10" sorts before "9" because '1' is less than '9', and both
         // sort before the X ids. A numeric comparison would evict 9 instead.
         EXPECT_FALSE(s.prints.contains("10"));
         EXPECT_TRUE(s.prints.contains("9"));
       }},
      {"RepeatedPrintReplaces", prints({"p1", "p1"}),
       [](const State& s) { EXPECT_EQ(s.prints.size(), 1u); }},
      {"TradesPageOnTopOf150Prints",
       prints(numbered("m", 0, 150)) + Steps{{trades_page(numbered("n", 0, 100))}},
       [](const State& s) {
         EXPECT_EQ(s.prints.size(), 200u);
         // 150 + 100 prints exceed the limit by 50, so m000 to m049 are evicted and m050 becomes
         // the smallest.
         EXPECT_EQ(s.prints.begin()->first, "m050");
       }},
      {"EmptyTradesPageFoldsToNothing",
       {{trades_page({})}},
       [](const State& s) { EXPECT_EQ(s, State{}); }},

      // pages of statuses
      {"PageStopsAtTheFirstConflict",
       {{fill_message(fill("fill_1", 1))},
        {status_page({{.rfq = "r1"},
                      {.rfq = "r2", .status = S::expired},
                      {.rfq = "r3", .status = S::filled, .with_fill = fill("fill_1", 2)},
                      {.rfq = "r4"}}),
         kFillChanged, true}},
       [](const State& s) {
         // r3 carries fill_1 with fee 2 against the stored 1 and stops the page. r1 and r2 were
         // already folded in and stay; r4 is not reached.
         EXPECT_TRUE(s.requests.contains("r1"));
         EXPECT_TRUE(s.requests.contains("r2"));
         EXPECT_TRUE(s.closed.contains("r2"));
         EXPECT_FALSE(s.requests.contains("r3"));
         EXPECT_FALSE(s.requests.contains("r4"));
       }},
      {"PageStatusesFoldInOrder",
       {{status_page({{.at = 100, .tag = "newer"}, {.at = 50, .tag = "older"}})}},
       [](const State& s) { EXPECT_EQ(s.requests.at("rfq_1").client_rfq_id, "newer"); }},
  };
  return all;
}

// Found by gtest through the parameter's namespace; without it a failure would show the raw bytes
// of the sequence.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class StateSequence : public testing::TestWithParam<Sequence> {};

TEST_P(StateSequence, Folds) {
  const Sequence& sequence = GetParam();
  State state;
  if (sequence.setup) sequence.setup(state);
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& step = sequence.steps[i];
    // A full copy taken before each step, so that a refused message can be shown to have changed
    // nothing anywhere in the state.
    const State before = state;
    const auto applied = state.apply(step.make());
    if (step.error.empty()) {
      // Fatal, because the later steps and the final check assume that this step was folded in.
      ASSERT_TRUE(applied) << "step " << i << ": " << applied.error();
      continue;
    }
    ASSERT_FALSE(applied) << "step " << i << " succeeded";
    EXPECT_EQ(applied.error(), step.error) << "step " << i;
    if (!step.keeps_earlier) {
      EXPECT_EQ(state, before) << "step " << i << " changed the state";
    }
  }
  sequence.check(state);
}

// The sequence name becomes part of the test name, so it has to be unique in the table and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Apply, StateSequence, testing::ValuesIn(sequences()),
                         [](const auto& info) { return info.param.name; });

// A closure built from a final status is the closure the exchange would have sent.
TEST(StateClosure, BuiltFromAStatusIsWrittenLikeOneReceived) {
  State state;
  ASSERT_TRUE(state.apply(recorded<RfqStatus>("ws_custom_rfq_status_expired")));
  const Closed received = recorded<Closed>("ws_custom_rfq_closed_expired");
  EXPECT_EQ(state.closed.at("rfq_1"), received);
  // Equality of the values says nothing about how members are written, so the texts are compared
  // as well.
  EXPECT_EQ(util::json::to_text(state.closed.at("rfq_1")), util::json::to_text(received));
}

// ---- the interface's JSON ----

TEST(StateJson, EmptyStateIsOneLine) {
  EXPECT_EQ(util::json::to_text(State{}),
            R"({"capability":null,"records":{"fills":{},"positions":{},"settlements":{}},)"
            R"("requests":{},"offers":{},"closed":{},"quotes":{},"outcomes":{},"prints":{},)"
            R"("acknowledgments":{},"reconciliationPending":false})");
}

TEST(StateJson, KeysOfTheMaps) {
  State state;
  state.capability = recorded<Capabilities>("ws_catalog_custom_rfqs_cap50");
  state.reconciliation_pending = true;
  // The first call makes the factory, the second builds the message. Ids 17 and 9 go in out of
  // order so that the text can show them sorted.
  ASSERT_TRUE(state.apply(ack(17)()));
  ASSERT_TRUE(state.apply(ack(9)()));
  ASSERT_TRUE(state.apply(quote("q_1", 1, Q::live, 100)()));
  ASSERT_TRUE(state.apply(print("10")()));
  ASSERT_TRUE(state.apply(print("9")()));

  const std::string text = util::json::to_text(state);
  EXPECT_EQ(
      fixtures::keys_in_order(text),
      (std::vector<std::string>{"capability", "records", "requests", "offers", "closed", "quotes",
                                "outcomes", "prints", "acknowledgments", "reconciliationPending"}));
  EXPECT_TRUE(text.starts_with(R"({"capability":{"max_live_quotes_cap":50,"available":true,)"));
  // The key is itself JSON text, so its quotation marks are escaped once more when it becomes a
  // member name.
  EXPECT_NE(text.find(R"("quotes":{"[\"rfq_1\",\"q_1\"]":{"rfq_id":"rfq_1",)"), std::string::npos)
      << text;
  // Acknowledgments are written in numeric order, 9 before 17. This is checked on the raw text
  // because a parsed nlohmann object sorts its names as strings and would put "17" first.
  EXPECT_NE(text.find(R"("acknowledgments":{"9":{"update_id":9,)"), std::string::npos);
  EXPECT_NE(text.find(R"(},"17":{"update_id":17,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"reconciliationPending":true})"));

  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(fixtures::keys_in_order(parsed["prints"].dump()),
            (std::vector<std::string>{"10", "9"}));
  // The quote's member name read as JSON gives back the two ids.
  const std::string member = parsed["quotes"].begin().key();
  EXPECT_EQ(nlohmann::json::parse(member), nlohmann::json::array({"rfq_1", "q_1"}));
  // The text writer and the value writer are separate paths, and this holds them to the same
  // content.
  EXPECT_EQ(parsed, util::json::to_value(state));
}

TEST(StateQuoteKey, CompactArrayOfTheTwoIds) {
  EXPECT_EQ(State::quote_key("r1", "q1"), R"(["r1","q1"])");
  // Two brackets, one comma and two quoted ids of four characters each make 11, which leaves no
  // room for spaces.
  EXPECT_EQ(State::quote_key("r1", "q1").size(), 11u);
  // Escaping keeps keys unambiguous: a quotation mark or backslash inside an id cannot be taken
  // for the end of that id.
  EXPECT_EQ(State::quote_key("a\"b", "c\\d"), R"(["a\"b","c\\d"])");
}

}  // namespace
}  // namespace exchange::custom
