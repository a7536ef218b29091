/*
 * Builds snapshot values in memory and checks both the JSON written for them and the functions
 * that derive their parts: exposure from a risk read, the quote limit, the go-live checklist,
 * agent program availability and the server clock. Inputs go straight into one derivation and the
 * result is compared as a value or as exact text, so member order, spelling and nulls are fixed
 * here too. The tests share no state and can run in any order; the subscription() helper feeds
 * only the checklist test.
 */
#include "lane_b/make/types/snapshot.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/json/json.hpp"

namespace lane_b::make::types {
namespace {

using agent::detection::CliKind;
using agent::detection::DetectedCli;
using util::json::decode_text;
using util::json::to_text;

TEST(MakeSnapshot, EmptyStateStillWritesEveryKeyAsNullOrEmpty) {
  MakeSnapshot snapshot;
  snapshot.account_id = "acct";
  snapshot.exposure = ExposureView::from_read(std::nullopt, 1000, 5000);
  snapshot.cli_availability = cli_availability({}, false);
  const std::string text = to_text(snapshot);
  // Several fragments span neighbouring members with their commas, so a find fails when a member
  // moves as well as when it is dropped instead of being written as null or []. The brace after
  // "notice":null also fixes that member as the last of its object.
  for (const char* member : {R"("serverAsOf":null,"serverNow":null,)", R"("settingsDraft":null,)",
                             R"("goLiveReview":null,)", R"("notice":null})",
                             R"("subscriptions":[],"inbox":[],)", R"("operations":[],)"}) {
    EXPECT_NE(text.find(member), std::string::npos) << member;
  }
  // An exact prefix, not a search: quoteCapacity has to stay the first member of the text.
  EXPECT_TRUE(text.starts_with(R"({"quoteCapacity":{"pendingLimit":null,)"));
  EXPECT_NE(text.find(R"("contractVersion":1,"accountId":"acct","flavor":"real",)"),
            std::string::npos);
  EXPECT_EQ(to_text(snapshot), text);  // the same state gives the same bytes
  // Two entries even when nothing is installed.
  EXPECT_NE(text.find(R"("cliAvailability":[{"kind":"claude","enabled":false,"reason":"RFQ AI)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"codex","enabled":false,)"), std::string::npos);
}

TEST(MakeSnapshot, ExposureFigures) {
  RiskRead read;
  read.as_of = 77;
  read.available_balance_micros = 60'000'000;
  read.locked_balance_micros = 40'000'000;
  read.live_quote_reservations_micros = 1;
  read.open_position_collateral_micros = 12'500'000;
  // The limits are basis points of the total balance: 60 + 40 = 100 USD, so 1000 gives 10 USD and
  // 5000 gives 50 USD. The aggregate exposure adds the quote reservations and the position
  // collateral: 1 + 12,500,000 micros is written as 12.500001.
  const auto view = ExposureView::from_read(read, 1000, 5000);
  EXPECT_EQ(to_text(view),
            R"({"available":true,"asOf":77,"totalBalanceUsd":"100.000000",)"
            R"("liveQuoteReservationsUsd":"0.000001","openPositionCollateralUsd":"12.500000",)"
            R"("localReservedUsd":"0.000000","aggregateExposureUsd":"12.500001",)"
            R"("perRfqLimitUsd":"10.000000","aggregateLimitUsd":"50.000000",)"
            R"("reason":"Authoritative account risk at the displayed server time; every admission reads again."})");

  RiskRead tiny;
  tiny.available_balance_micros = 1;
  // Limits round down: 1 micro times 1 basis point over 10,000 is below one micro and becomes 0.
  // The result is a present zero, not a missing figure.
  EXPECT_EQ(ExposureView::from_read(tiny, 1, 1).per_rfq_limit_usd, Usd::from_micros(0));

  // The basis-point products need more than 64 bits before the division.
  RiskRead big;
  big.available_balance_micros = std::numeric_limits<std::int64_t>::max();
  // 10,000 basis points must return the balance unchanged and 5000 its half rounded down, which
  // fails if the product is cut to 64 bits before dividing.
  const auto wide = ExposureView::from_read(big, 10000, 5000);
  EXPECT_EQ(wide.per_rfq_limit_usd, Usd::from_micros(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(wide.aggregate_limit_usd,
            Usd::from_micros(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2));

  // Above 2^63 - 1 micro-USD a figure is written as null; a sum beyond 64 bits means no read.
  RiskRead above;
  above.available_balance_micros = std::numeric_limits<std::int64_t>::max();
  above.locked_balance_micros = 1;
  // The total is 2^63, one above the largest figure that is written, so it turns null while the
  // view stays available. The per-RFQ limit is still worked out from that hidden total: a tenth of
  // 9223372036854775808, rounded down, is 922337203685477580.
  const auto nulls = ExposureView::from_read(above, 1000, 5000);
  EXPECT_TRUE(nulls.available);
  EXPECT_EQ(nulls.total_balance_usd, std::nullopt);
  EXPECT_EQ(nulls.per_rfq_limit_usd, Usd::from_micros(922337203685477580ULL));
  // The figures read from the exchange are shown as they are; only derived ones turn null.
  RiskRead reserved;
  // The same 2^63 appears twice in the view: kept as the reservation that was read, null as the
  // aggregate exposure derived from it.
  reserved.live_quote_reservations_micros = 1ULL << 63;
  const auto raw = ExposureView::from_read(reserved, 1000, 5000);
  EXPECT_EQ(raw.live_quote_reservations_usd, Usd::from_micros(1ULL << 63));
  EXPECT_EQ(raw.aggregate_exposure_usd, std::nullopt);
  RiskRead overflow;
  overflow.available_balance_micros = std::numeric_limits<std::uint64_t>::max();
  overflow.locked_balance_micros = 1;
  // The sum of the two balances would wrap to 0 in 64 bits. The view then equals one made without
  // a read, with no time and the unavailable reason, so a wrapped balance never sets a limit.
  const auto none = ExposureView::from_read(overflow, 1000, 5000);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.as_of, std::nullopt);
  EXPECT_EQ(none.reason, kExposureUnavailable);
}

TEST(MakeSnapshot, CapacityLimit) {
  // The result is the smallest of the values present; an absent one sets no bound. The last case
  // shows a ceiling on top of that: the smallest input is 300, yet the answer is 100.
  EXPECT_EQ(QuoteCapacity::effective_limit(10, std::nullopt, 5, std::nullopt), 5u);
  EXPECT_EQ(QuoteCapacity::effective_limit(10, std::nullopt, std::nullopt, std::nullopt), 10u);
  EXPECT_EQ(QuoteCapacity::effective_limit(10, 3, 5, 4), 3u);
  EXPECT_EQ(QuoteCapacity::effective_limit(500, 400, 300, std::nullopt), 100u);
}

// Builds the least a checklist needs from a subscription. A default draft is enough for
// `reviewed`, because the checks here depend on a reviewed draft being present, not on what it
// says.
SubscriptionView subscription(bool enabled, bool reviewed, RemoteState remote) {
  SubscriptionView view;
  view.id = "s";
  view.desired_enabled = enabled;
  if (reviewed) view.reviewed = SubscriptionDraft{};
  view.remote_state = remote;
  return view;
}

TEST(MakeSnapshot, ChecklistAndBlockers) {
  // Enabled and reviewed but still pending on the exchange: the one combination here that the base
  // checklist accepts and the refreshed one refuses.
  const std::vector<SubscriptionView> reviewed_only = {
      subscription(true, true, RemoteState::pending)};
  ChecklistFacts facts;
  facts.activation_available = true;
  facts.connected = true;
  facts.limits_chosen = true;
  facts.allowed_assets = 1;
  facts.subscriptions = reviewed_only;
  facts.policy_ready = true;
  facts.configuration_reviewed = true;

  // gate_ready and fresh_risk_read have not been set yet, which leaves the activation sentence as
  // the single blocker of the base checklist.
  const auto base = Readiness::base(facts);
  ASSERT_EQ(base.checks.size(), 7u);
  // The order matters to the assertions below, which pick checks by position: 2 is subscriptions,
  // 4 is ai and 6 is activation.
  const char* ids[] = {"exchange", "assets", "subscriptions", "policy", "ai", "summary", "activation"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(base.checks[i].id, ids[i]);
  EXPECT_TRUE(base.checks[2].ready);      // base: enabled with a reviewed draft
  EXPECT_FALSE(base.checks[4].ready);     // "ai" not ready …
  EXPECT_FALSE(base.checks[4].blocking);  // … and never a blocker
  EXPECT_EQ(base.blockers,
            (std::vector<std::string>{"Reconcile the account, then explicitly Go live or Resume Make."}));
  EXPECT_FALSE(base.can_go_live);

  // Refreshed: the subscription must be confirmed by the exchange.
  facts.gate_ready = true;
  facts.fresh_risk_read = true;
  // With the gate and the risk read in place the activation blocker is gone, so the unconfirmed
  // subscription alone keeps the account from going live.
  auto refreshed = Readiness::refreshed(facts);
  EXPECT_FALSE(refreshed.checks[2].ready);
  EXPECT_EQ(refreshed.blockers,
            (std::vector<std::string>{"Review subscriptions before enabling them."}));
  EXPECT_FALSE(refreshed.can_go_live);
  const std::vector<SubscriptionView> confirmed = {subscription(true, true, RemoteState::confirmed)};
  // Only the remote state differs from the previous list. That clears the last blocker, and going
  // live is allowed although the "ai" check is still not ready.
  facts.subscriptions = confirmed;
  refreshed = Readiness::refreshed(facts);
  EXPECT_TRUE(refreshed.blockers.empty());
  EXPECT_FALSE(refreshed.checks[4].ready);
  EXPECT_TRUE(refreshed.can_go_live);
  EXPECT_EQ(refreshed.checks[6].detail,
            "Check the account\u2019s exchange status, then explicitly Go live or Resume Make.");

  // A corrupt store: the base ends with its sentence; the refreshed lacks it but cannot go live.
  facts.corrupt_store = true;
  EXPECT_EQ(Readiness::base(facts).blockers.back(),
            "Saved Make settings could not be read. Reset to start fresh.");
  // An empty blocker list is not permission to go live: with a corrupt store the list is empty and
  // can_go_live is false. Callers have to test the flag itself.
  refreshed = Readiness::refreshed(facts);
  EXPECT_TRUE(refreshed.blockers.empty());
  EXPECT_FALSE(refreshed.can_go_live);

  // Without exchange activation the details say so.
  ChecklistFacts inactive;
  const auto off = Readiness::base(inactive);
  EXPECT_EQ(off.checks[2].detail, "Reviewed locally; exchange activation is not available yet.");
  EXPECT_EQ(off.checks[6].detail, "Quote publication is not available yet.");
  // Default facts leave six blockers, as many as there are checks besides "ai".
  EXPECT_EQ(off.blockers.size(), 6u);
}

TEST(MakeSnapshot, AgentProgramAvailability) {
  struct Case {
    CliKind kind;
    const char* version;
    bool verified;
    bool enabled;
  };
  // The rows trace the version rule. One exact release of each program (2.1.322 and 0.164.0) is
  // accepted unverified; a later patch of the same minor line needs test_verified; an older patch
  // or the next minor line is refused even when verified. A version with two parts or with a
  // suffix is refused as well.
  const Case cases[] = {
      {CliKind::claude, "2.1.321", true, false},
      {CliKind::claude, "2.1.322", false, true},
      {CliKind::claude, "2.1.400", false, false},
      {CliKind::claude, "2.1.400", true, true},
      {CliKind::claude, "2.2.0", true, false},
      {CliKind::codex, "codex-cli 0.164.0", false, true},
      {CliKind::codex, "codex-cli 0.164.3", false, false},
      {CliKind::codex, "codex-cli 0.164.3", true, true},
      {CliKind::codex, "codex-cli 0.165.0", true, false},
      {CliKind::codex, "codex-cli 0.164", true, false},
      {CliKind::codex, "codex-cli 0.164.0-beta", true, false},
  };
  for (const auto& c : cases) {
    DetectedCli cli = DetectedCli::initial(c.kind, std::nullopt);
    cli.found = true;
    cli.signed_in = true;
    cli.version = c.version;
    cli.test_verified = c.verified;
    EXPECT_EQ(cli.certified_profile(), c.enabled) << c.version;
    const std::vector<DetectedCli> detected = {cli};
    const auto list = cli_availability(detected, true);
    ASSERT_EQ(list.size(), 2u);
    // The list has a fixed order, claude at 0 and codex at 1, and holds both although one program
    // was detected. The undetected one must be present and disabled.
    EXPECT_EQ(list[c.kind == CliKind::claude ? 0 : 1].enabled, c.enabled) << c.version;
    EXPECT_FALSE(list[c.kind == CliKind::claude ? 1 : 0].enabled) << "the other kind";
    // Without a certified engine nothing is enabled.
    EXPECT_FALSE(cli_availability(detected, false)[c.kind == CliKind::claude ? 0 : 1].enabled);
  }
  // signed_in is not set here, while found and a version that needs no verification are. The
  // refusal therefore comes from the missing sign-in.
  DetectedCli signed_out_cli = DetectedCli::initial(CliKind::claude, std::nullopt);
  signed_out_cli.found = true;
  signed_out_cli.version = "2.1.322";
  const std::vector<DetectedCli> signed_out = {signed_out_cli};
  EXPECT_FALSE(cli_availability(signed_out, true)[0].enabled);
}

TEST(MakeSnapshot, ServerClock) {
  // The clock is the server time that was read plus the time elapsed since: 1000 + 4900 = 5900. It
  // holds while the elapsed time is below 5000; from exactly 5000 on, the third argument is
  // returned instead, or nothing when that is absent too.
  EXPECT_EQ(server_now(1000, 4'900, std::nullopt), 5'900);
  EXPECT_EQ(server_now(1000, 4'999, std::nullopt), 5'999);
  EXPECT_EQ(server_now(1000, 5'000, std::nullopt), std::nullopt);
  EXPECT_EQ(server_now(1000, 5'000, 42), 42);
  EXPECT_EQ(server_now(std::nullopt, 0, std::nullopt), std::nullopt);
}

TEST(MakeSnapshot, OperationViewReader) {
  const std::string text =
      R"({"id":"o1","clientIdempotencyKey":"k","kind":"subscriptionUpsert","resourceId":"s1",)"
      R"("reviewedVersion":3,"phase":"inFlight"})";
  const auto read = decode_text<OperationView>(text);
  ASSERT_TRUE(read) << read.error();
  // The input is already in the writer's member order and without spaces, so reading and writing
  // it must give the same bytes.
  EXPECT_EQ(to_text(*read), text);
  // The reader also takes an array, matching elements to members by position in the order in which
  // the object form lists them.
  EXPECT_EQ(decode_text<OperationView>(R"(["o1","k","withdrawAll","s1",3,"unknown"])").value().kind,
            OperationKind::withdrawAll);
  struct Case {
    std::string text;
    std::string message;
  };
  std::string without_phase = text;
  // The 19 characters are `,"phase":"inFlight"` with its leading comma; the closing brace stays,
  // so the text is still valid JSON and fails on the missing member alone.
  without_phase.erase(without_phase.find(R"(,"phase")"), 19);
  // The messages are compared in full. A bad value is prefixed with the member it sits in ("phase:
  // "), while an unknown or missing member is named inside the sentence.
  const Case cases[] = {
      {text.substr(0, text.size() - 1) + R"(,"extra":1})",
       "unknown field `extra`, expected one of `id`, `clientIdempotencyKey`, `kind`, "
       "`resourceId`, `reviewedVersion`, `phase`"},
      {without_phase, "missing field `phase`"},
      {R"({"id":"o1","clientIdempotencyKey":"k","kind":"subscriptionUpsert","resourceId":"s1",)"
       R"("reviewedVersion":3,"phase":"done"})",
       "phase: unknown variant `done`, expected one of `unsent`, `inFlight`, `confirmed`, "
       "`unknown`, `failed`"},
      {"true", "invalid type: boolean `true`, expected struct OperationView"},
      {R"(["o1"])", "invalid length 1, expected struct OperationView with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text<OperationView>(c.text).error(), c.message) << c.text;
}

}  // namespace
}  // namespace lane_b::make::types
