/*
 * Checks the gateway's guards and text forms against fixed inputs: two throttles whose admit
 * answers with nothing or with the milliseconds still to wait, a latch that holds one accept per
 * RFQ, the clock of a risk snapshot, money parsing, error JSON and page paths. Time is handed in
 * as a time point or through a manual clock, so the expected numbers do not depend on how fast the
 * tests run. The throttles and the latch carry state from call to call, so the order of the
 * expectations inside a test matters.
 */
#include <gtest/gtest.h>

#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/gateway/accept_latch.hpp"
#include "exchange/custom/gateway/create/create_error.hpp"
#include "exchange/custom/gateway/gateway.hpp"
#include "exchange/custom/gateway/intent/intent_throttle.hpp"
#include "exchange/custom/gateway/maker/maker_error.hpp"
#include "exchange/custom/gateway/preview_throttle.hpp"
#include "exchange/custom/maker/risk.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::gateway {
namespace {

using namespace std::chrono_literals;
using Time = util::async::Clock::time_point;
const Time t0 = Time(std::chrono::hours(5));

TEST(PreviewThrottle, FiveAtOnceThenOneEvery200Ms) {
  PreviewThrottle throttle(t0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.admit(t0), std::nullopt);
  // The five admissions used up the burst, so the sixth call gets the full 200 ms. A refusal costs
  // nothing: 50 ms later 150 ms remain, and the slot still opens at t0 + 200 ms.
  EXPECT_EQ(throttle.admit(t0), 200u);
  EXPECT_EQ(throttle.admit(t0 + 50ms), 150u);
  // Half a millisecond is left and is rounded up to 1, because an answer of 0 would send the
  // caller back too early.
  EXPECT_EQ(throttle.admit(t0 + 199500us), 1u);
  EXPECT_EQ(throttle.admit(t0 + 200ms), std::nullopt);
  // Ten idle seconds refill one second, not ten.
  const Time later = t0 + 10s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.admit(later), std::nullopt);
  EXPECT_EQ(throttle.admit(later), 200u);
}

TEST(IntentThrottle, SpacesIntentsAndObeysTheExchangesDelay) {
  intent::IntentThrottle throttle;
  EXPECT_EQ(throttle.admit(t0), std::nullopt);
  // An admission opens a 6 second gap. Here 0.5 ms of it is left, again rounded up to 1.
  EXPECT_EQ(throttle.admit(t0 + 5999500us), 1u);
  EXPECT_EQ(throttle.admit(t0 + 3s), 3000u);  // a refusal does not extend the wait
  EXPECT_EQ(throttle.admit(t0 + 6s), std::nullopt);
  throttle.defer(1, t0 + 6s);  // replaces the 6 seconds just set
  // This admission starts another 6 second wait, which the defer below replaces in its turn.
  EXPECT_EQ(throttle.admit(t0 + 6001ms), std::nullopt);
  // The delay asked for, 200,000,000 ms, is more than 55 hours. It is cut to 86,400,000 ms, which
  // is 24 hours.
  throttle.defer(200'000'000, t0 + 7s);
  EXPECT_EQ(throttle.admit(t0 + 7s), 86'400'000u);
}

// Builds a status by decoding a recorded payload and then overwriting three members. The edits
// come after decoding, so a test can pair a status with a missing quote or version without the
// reader having a say.
RfqStatus status_of(std::string name, RequestStatus status, std::optional<std::string> quote,
                    std::optional<std::uint64_t> version) {
  auto read = util::json::decode<RfqStatus>(fixtures::load(name));
  read->status = status;
  read->accepted_quote_id = std::move(quote);
  read->accepted_quote_version = version;
  return *read;
}

TEST(AcceptLatch, OneAcceptPerRfqUntilAStatusReadSettlesIt) {
  const std::string pending = "Accept pending; check this request\u2019s exchange status before trying again";
  AcceptLatch latch;
  ASSERT_TRUE(latch.reserve(Accept{1, "rfq_1", "q1", 1}).has_value());
  // The RFQ id alone decides: another quote and version for rfq_1 are still refused, while the
  // same quote id under rfq_2 passes.
  EXPECT_EQ(latch.reserve(Accept{2, "rfq_1", "q9", 4}).error(), pending);
  EXPECT_TRUE(latch.reserve(Accept{3, "rfq_2", "q1", 1}).has_value());

  // Accepted without its version: nothing changes.
  ASSERT_TRUE(latch.reconcile(status_of("ws_custom_rfq_status_filled", RequestStatus::accepted, "q2", std::nullopt)));
  // The status named q2, but a quote id without its version does not replace the reserved pair.
  EXPECT_EQ(latch.entry("rfq_1"), (std::pair<std::string, std::uint64_t>{"q1", 1}));
  // With both parts present the status read wins over our own reservation, so the entry moves from
  // q1 version 1 to q2 version 3.
  ASSERT_TRUE(latch.reconcile(status_of("ws_custom_rfq_status_filled", RequestStatus::accepted, "q2", 3)));
  EXPECT_EQ(latch.entry("rfq_1"), (std::pair<std::string, std::uint64_t>{"q2", 3}));
  // An open status that names no accepted quote releases the RFQ, which is why the reserve after
  // it succeeds.
  ASSERT_TRUE(latch.reconcile(status_of("ws_custom_rfq_status_open", RequestStatus::open, std::nullopt, std::nullopt)));
  EXPECT_EQ(latch.entry("rfq_1"), std::nullopt);
  EXPECT_TRUE(latch.reserve(Accept{4, "rfq_1", "q3", 1}).has_value());

  AcceptLatch fresh;  // a fill seen without an accept of ours still latches the RFQ
  ASSERT_TRUE(fresh.reconcile(status_of("ws_custom_rfq_status_filled", RequestStatus::filled, "q_1", 1)));
  EXPECT_EQ(fresh.reserve(Accept{1, "rfq_1", "q_1", 1}).error(), pending);
}

TEST(FreshRisk, ServerTimeFollowsTheMonotonicClockWithinTheWindow) {
  util::async::ManualClock clock;
  custom::maker::Risk risk;
  risk.as_of = 1'000'000;
  risk.snapshot_expires_at = 1'060'000;
  const custom::maker::FreshRisk fresh{risk, clock.now(), &clock};
  clock.advance(10s);
  // Server time is as_of plus the monotonic time elapsed since the snapshot: 1,000,000 + 10,000
  // ms.
  EXPECT_EQ(fresh.server_now(0).value(), 1'010'000);
  // The argument acts as a lower bound: 1,050,000 is later than the computed 1,010,000, so it is
  // returned. At 1,060,000 the result would reach snapshot_expires_at, and that instant already
  // counts as expired.
  EXPECT_EQ(fresh.server_now(1'050'000).value(), 1'050'000);
  EXPECT_EQ(fresh.server_now(1'060'000).error(), "Expired custom risk snapshot");
  // 60 seconds have now passed in total, so the clock alone reaches 1,060,000 and the snapshot
  // expires without help from the argument.
  clock.advance(50s);
  EXPECT_EQ(fresh.server_now(0).error(), "Expired custom risk snapshot");
}

TEST(Usd, ReadsExactDecimalTextOnly) {
  using agent::rfq::limits::Error;
  using agent::rfq::limits::Usd;
  // Amounts are held in millionths, so "1.5" is 1,500,000. Leading zeros are accepted, and so is a
  // seventh decimal if it is zero. The last entry is the largest signed 64-bit value.
  const std::vector<std::pair<std::string, std::uint64_t>> good = {
      {"0", 0}, {"0.000000", 0}, {"1", 1'000'000}, {"1.5", 1'500'000}, {"007.10", 7'100'000},
      {"1.0000000", 1'000'000}, {"9223372036854.775807", 9'223'372'036'854'775'807ULL}};
  for (const auto& [text, micros] : good) EXPECT_EQ(Usd::parse(text)->micros(), micros) << text;
  // A nonzero seventh decimal is refused rather than rounded. So are signs, exponents, separators,
  // blanks, and a point without digits on both sides.
  const std::vector<std::string> refused = {"",   ".5",  "1.",  "1..2",      "+1",        "-1",
                                            "1e3", "1,000", " 1", "0.0000001", "1.1234567", std::string(65, '1')};
  for (const auto& text : refused) {
    EXPECT_EQ(Usd::parse(text).error(), Error::InvalidMoney) << text;
  }
  // One millionth above the largest accepted amount. Well-formed text that is too large gets its
  // own error, whereas the 65 digits above are refused as invalid money before their size counts.
  EXPECT_EQ(Usd::parse("9223372036854.775808").error(), Error::AmountOverflow);
  EXPECT_EQ(Usd::parse(std::string(30, '9')).error(), Error::AmountOverflow);
  EXPECT_EQ(Usd::parse("12.5")->to_string(), "12.500000");
  EXPECT_EQ(Usd().to_string(), "0.000000");
  EXPECT_EQ(util::json::decode<custom::maker::Risk>(nlohmann::json{{"as_of", 1}}).error(),
            "missing field `snapshot_expires_at`");
}

TEST(Errors, WriteTheirJsonForms) {
  using maker::MakerError;
  // The maker form goes through a JSON value, whose dump sorts the keys. The to_text forms below
  // keep their written order, with kind first.
  EXPECT_EQ(maker::to_json(MakerError::of(MakerError::Kind::unavailable)).dump(), R"({"kind":"unavailable"})");
  EXPECT_EQ(maker::to_json(MakerError{MakerError::Kind::exchange, 409, PreviewCode::conflict, std::nullopt}).dump(),
            R"({"code":"conflict","kind":"exchange","rule":null,"status":409})");
  EXPECT_EQ(util::json::to_text(PreviewError(PreviewExchange{422, PreviewCode::validation, PreviewRule::strike_grid, std::nullopt})),
            R"({"kind":"exchange","status":422,"code":"validation","rule":"strike_grid","retry_after_ms":null})");
  EXPECT_EQ(util::json::to_text(PreviewError(Throttled{200})), R"({"kind":"throttled","retry_after_ms":200})");
  const intent::IntentError refused = intent::Exchange{429, PreviewCode::validation, std::nullopt};
  const std::string text = util::json::to_text(refused);
  EXPECT_EQ(text, R"({"kind":"exchange","status":429,"code":"validation","rule":null})");
  EXPECT_EQ(util::json::decode_text<intent::IntentError>(text).value(), refused);
  // A code may also arrive as an object with the code as its single key and null as the value.
  EXPECT_EQ(util::json::decode<PreviewCode>(nlohmann::json::parse(R"({"conflict":null})")).value(), PreviewCode::conflict);

  using create::CreateError;
  // The kind is chosen by the exact sentence. One trailing blank, as further below, is enough to
  // fall through to Unavailable, so rewording a sentence where it is produced changes the kind.
  EXPECT_EQ(CreateError::read("Invalid custom response").kind, CreateError::Kind::InvalidResponse);
  EXPECT_EQ(CreateError::read("Invalid custom message shape").kind, CreateError::Kind::InvalidResponse);
  EXPECT_EQ(CreateError::read("Exchange sent an invalid custom message").kind, CreateError::Kind::InvalidResponse);
  EXPECT_EQ(CreateError::read("Custom request status did not match").kind, CreateError::Kind::StatusMismatch);
  EXPECT_EQ(CreateError::read("Invalid custom response ").kind, CreateError::Kind::Unavailable);
  EXPECT_EQ(CreateError::read("Custom request failed (HTTP 422)").kind, CreateError::Kind::Unavailable);
}

TEST(PagePaths, LimitFirstThenTheFormEncodedCursor) {
  EXPECT_EQ(page("/custom-rfqs", std::nullopt, 50), "/custom-rfqs?limit=50");
  EXPECT_EQ(page("/custom-rfqs", "a b&c", 50), "/custom-rfqs?limit=50&cursor=a+b%26c");
  EXPECT_EQ(maker::maker_page("/custom-quotes", std::nullopt).value(), "/custom-quotes?limit=50");
  EXPECT_EQ(maker::maker_page("/custom-quotes", "a b/c").value(), "/custom-quotes?limit=50&cursor=a+b%2Fc");
  // Escaping works on the UTF-8 bytes, so one accented letter becomes %C3%A9, while the asterisk
  // stays as it is.
  EXPECT_EQ(maker::maker_page("/x", "\u00e9*").value(), "/x?limit=50&cursor=%C3%A9*");
  EXPECT_TRUE(maker::maker_page("/x", std::string(2048, 'c')).has_value());
  // A cursor must be 1 to 2048 long and free of control characters. U+0085 is one of those
  // although its UTF-8 bytes both lie above the ASCII range, so a test for small byte values would
  // miss it.
  for (const std::string& bad : {std::string(2049, 'c'), std::string(), std::string("a\tb"), std::string("a\u0085b")}) {
    EXPECT_EQ(maker::maker_page("/x", bad).error().kind, maker::MakerError::Kind::invalidRequest);
  }
}

}  // namespace
}  // namespace exchange::custom::gateway
