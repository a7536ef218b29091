/*
 * Checks how an account profile is parsed, rewritten and fetched over HTTP. The parsing test works
 * on text alone, while the Fetch tests run the real client against a loopback server or a socket
 * that never answers. Time in the fixture comes from a manual clock, so the fetch's time limit
 * moves only when a test advances it. Every kind of failure has the same visible result, an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "profile/account_profile.hpp"
#include "support/loopback_http.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The unknown member "extra" is there to be ignored: it must not fail the parse or show up in the
// rewritten form.
const std::string kProfile =
    R"({"account":{"id":"acct-1","created_at":1700000000000,"display_name":"Ada","leaderboard_opt_in":true,)"
    R"("referral_code":"ADA1","referral_url":"https://veltrano.example/r/ADA1","extra":1}})";

TEST(AccountProfile, ReadsTheWireFormAndWritesTheInterfaceForm) {
  auto profile = profile::parse_response(kProfile);
  ASSERT_TRUE(profile);
  EXPECT_EQ(util::json::to_text(*profile),
            R"({"id":"acct-1","createdAt":1700000000000,"displayName":"Ada","leaderboardOptIn":true,)"
            R"("referralCode":"ADA1","referralUrl":"https://veltrano.example/r/ADA1"})");
  // An absent opt-in flag is written as false, while an absent or null text member is written as
  // null, so the output always has the same six members.
  auto bare = profile::parse_response(R"({"account":{"id":"a","created_at":5,"display_name":null}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(util::json::to_text(*bare),
            R"({"id":"a","createdAt":5,"displayName":null,"leaderboardOptIn":false,)"
            R"("referralCode":null,"referralUrl":null})");
  // In order: no creation time, a repeated id, no "account" wrapper, a negative time, and text
  // that is not JSON.
  for (const char* bad : {R"({"account":{"id":"a"}})", R"({"account":{"id":"a","id":"b","created_at":1}})",
                          R"({"id":"a","created_at":1})", R"({"account":{"id":"a","created_at":-1}})",
                          "nope"}) {
    EXPECT_FALSE(profile::parse_response(bad)) << bad;
  }
}

class Fetch : public ::testing::Test {
 protected:
  std::optional<profile::AccountProfile> fetch(const std::string& base, keychain::DeviceKey key) {
    // Without this setting a proxy configured on the machine could receive the loopback requests.
    platform::http::ClientOptions options;
    options.use_proxy = false;
    auto client = platform::http::Client::create(options).value();
    return runtime.block_on(profile::fetch(client, base, key, clock));
  }
  keychain::DeviceKey key(std::optional<std::string> account = "acct-1") {
    return {"key-1", std::move(account), util::SecretBuffer("vlt_live_secret")};
  }
  // Declared before the runtime, so it is destroyed after it and outlives the tasks that hold a
  // reference to it.
  util::async::ManualClock clock;
  util::async::Runtime runtime{{.workers = 2}};
};

TEST_F(Fetch, ReadsTheProfileOfTheKeysAccount) {
  loopback::Server server([](const loopback::Received&) { return loopback::json_reply(200, kProfile); });
  // The extra slashes check that the base is trimmed before the path is joined: "/v1//" must still
  // request "/v1/account/profile".
  auto got = fetch(server.base() + "/v1//", key());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name, "Ada");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/v1/account/profile");
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer vlt_live_secret");
  EXPECT_TRUE(fetch(server.base() + "/v1", key(std::nullopt)));  // no account id: any id is taken
  EXPECT_FALSE(fetch(server.base() + "/v1", key("acct-2")));     // another account's profile
}

TEST_F(Fetch, EveryFailureGivesNoProfile) {
  struct Case {
    unsigned status;
    std::string body;
  };
  // The last body names the right account and has a creation time, and unknown members are
  // accepted elsewhere, so only its length, just over 65536 bytes, can fail it.
  const Case cases[] = {
      {204, ""},
      {401, R"({"code":"unauthorized"})"},
      {200, R"({"account":{"id":"","created_at":1}})"},
      {200, R"({"account":{"id":"acct-1"}})"},
      {200, R"({"account":{"id":"acct-1","created_at":1,"pad":")" + std::string(65536, 'x') + "\"}}"},
  };
  std::size_t index = 0;
  // The handler reads index by reference. The loop raises it only after the blocking fetch has
  // returned, so each request gets the reply of its own case.
  loopback::Server server([&](const loopback::Received&) {
    return loopback::json_reply(cases[index].status, cases[index].body);
  });
  for (; index < std::size(cases); ++index) {
    EXPECT_FALSE(fetch(server.base(), key())) << cases[index].body.substr(0, 60);
  }
}

TEST_F(Fetch, AnAnswerAfterSevenHundredMillisecondsIsTooLate) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes connections to a listening
  // socket by itself, so the client can connect before accept is called.
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  platform::http::ClientOptions options;
  options.use_proxy = false;
  auto client = platform::http::Client::create(options).value();
  std::promise<std::optional<profile::AccountProfile>> promise;
  // The lambda captures nothing and takes everything as parameters, because parameters are kept in
  // the coroutine frame while captures would die with the temporary lambda. The clock and promise
  // are references and must outlive the task.
  auto task = runtime.spawn([](auto client, std::string base, keychain::DeviceKey key,
                               util::async::Clock& clock, auto& promise) -> asio::awaitable<void> {
    promise.set_value(co_await profile::fetch(client, base, key, clock));
  }(client, "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), key(), clock, promise));
  auto future = promise.get_future();
  // Once the request has connected, the fetch and its time limit are under way.
  silent.non_blocking(true);
  // Keeps the accepted socket open to the end of the test; closing it would end the fetch through
  // a connection error instead of the time limit.
  std::optional<asio::ip::tcp::socket> held;
  // At most 500 tries 10 ms apart, so about five seconds of real time before the test gives up.
  for (int i = 0; i < 500 && !held; ++i) {
    boost::system::error_code ec;
    auto socket = silent.accept(ec);
    if (!ec) held.emplace(std::move(socket));
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held);
  // The request's head arrives only after the fetch has set its time limit going.
  held->non_blocking(true);
  std::string head;
  for (int i = 0; i < 500 && head.find("\r\n\r\n") == std::string::npos; ++i) {
    char buffer[1024];
    boost::system::error_code ec;
    const std::size_t n = held->read_some(asio::buffer(buffer), ec);
    if (!ec) head.append(buffer, n);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
  // 699 ms leaves the fetch one step short of its limit, and the next 1 ms makes 700. The waits on
  // the future are real time: 100 ms to see that nothing arrives early, and up to 2 s for the
  // worker threads to deliver the result.
  clock.advance(699ms);
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

}  // namespace
