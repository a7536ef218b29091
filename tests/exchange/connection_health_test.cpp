// Credential errors of the exchange's replies and the server clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "exchange/connection_state.hpp"
#include "exchange/credential_error.hpp"
#include "exchange/protocol/credential_error.hpp"
#include "exchange/server_clock.hpp"
#include "util/json/json.hpp"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using protocol::credential_error::classify;

TEST(CredentialRule, OnlyA401WithACredentialCodeCounts) {
  struct Case {
    int status;
    const char* body;
    std::optional<CredentialError> expected;
  };
  // The status and the body must both match. Codes are case-sensitive, and text after the object
  // voids the reply. A repeated detail field does no harm, but a repeated code field gives no
  // error at all, even when both values are known codes.
  const Case cases[] = {
      {401, R"({"code":"key_revoked","detail":"revoked"})", CredentialError::key_revoked},
      {401, R"({"code":"unauthorized"})", CredentialError::unauthorized},
      {401, R"( {"detail":{"x":[1,2]},"code":"unauthorized","detail":1} )",
       CredentialError::unauthorized},
      {401, R"({"code":"forbidden"})", std::nullopt},
      {401, R"({"code":"Unauthorized"})", std::nullopt},
      {401, "{}", std::nullopt},
      {401, "", std::nullopt},
      {401, "not json", std::nullopt},
      {401, R"({"code":null})", std::nullopt},
      {403, R"({"code":"key_revoked"})", std::nullopt},
      {500, R"({"code":"unauthorized"})", std::nullopt},
      {401, R"({"code":"unauthorized","code":"key_revoked"})", std::nullopt},
      {401, R"({"code":"unauthorized"} trailing)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.status, c.body), c.expected) << c.body;
}

TEST(CredentialError, TextsAndJson) {
  EXPECT_EQ(user_text(CredentialError::unauthorized),
            "This device credential is no longer authorized. Sign in again.");
  EXPECT_EQ(user_text(CredentialError::key_revoked),
            "This device was disconnected from your account (key revoked). Sign in again.");
  EXPECT_EQ(util::json::to_text(CredentialError::key_revoked), R"("key_revoked")");
  // Decoding is case-sensitive too, so the upper-case spelling is refused.
  EXPECT_FALSE(util::json::decode_text<CredentialError>(R"("KEY_REVOKED")"));
  EXPECT_EQ(util::json::to_text(ConnectionState::reconnecting), R"("reconnecting")");
}

TEST(ServerClock, EstimatesForwardAndNeverMovesBack) {
  // The instants are passed in, so the tests run without waiting on a real clock.
  const ServerClock::Instant t0{std::chrono::hours(5)};
  const ServerClock clock{1000, t0};
  EXPECT_EQ(clock.now_at(t0 + 300ms + 999us), 1300);  // whole milliseconds
  // The estimate at this instant is 1000 + 300 = 1300. A message saying 1200 is behind it, so 1300
  // is kept; the 1500 below is ahead and is taken.
  EXPECT_EQ(ServerClock::observe(clock, 1200, t0 + 300ms), (ServerClock{1300, t0 + 300ms}));
  EXPECT_EQ(ServerClock::observe(clock, 1500, t0 + 300ms), (ServerClock{1500, t0 + 300ms}));
  // With no earlier clock, the message's time is taken as it stands.
  EXPECT_EQ(ServerClock::observe(std::nullopt, 42, t0), (ServerClock{42, t0}));
}

TEST(ServerClock, OverflowGivesNoEstimateAndObserveTakesTheMessage) {
  const ServerClock::Instant t0{std::chrono::hours(5)};
  // Four milliseconds below the largest value: adding 4 lands exactly on the maximum and is still
  // valid, while adding 5 would overflow and gives no estimate.
  const ServerClock clock{std::numeric_limits<std::int64_t>::max() - 4, t0};  // 2^63 - 5
  EXPECT_EQ(clock.now_at(t0 + 4ms), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(clock.now_at(t0 + 5ms));
  // Without an estimate there is nothing to hold the clock forward, so even 77, far below the
  // earlier reading, is accepted.
  EXPECT_EQ(ServerClock::observe(clock, 77, t0 + 5ms).reading, 77);
}

}  // namespace
}  // namespace exchange
