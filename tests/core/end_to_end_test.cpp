// The core with its real parts against the simulated exchange over real sockets on 127.0.0.1: the
// sign-in provider with its loopback listener, the exchange client, the device key in the Secret
// Service and the files in a temporary data directory. The browser is played by a thread that
// opens the sign-in page and then decides through the simulator's control port, which delivers
// the redirect to the loopback callback. These run inside the private keyring session of the
// keyring test script.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "auth_real/real_auth.hpp"
#include "config/app_info.hpp"
#include "core/core.hpp"
#include "exchange/real/real_exchange.hpp"
#include "exchange/support/sim_exchange.hpp"
#include "keychain/system_keychain.hpp"
#include "sign_in/web_url/form.hpp"
#include "util/url/url.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using exchange::testing::SimExchange;

// Gives the query parameters of a URL by name. A name that occurs twice keeps its last value, and
// a URL without a query gives an empty map.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto parsed = util::url::Url::parse(url).value();
  std::map<std::string, std::string> out;
  for (auto& [name, value] : sign_in::web_url::parse_form(parsed.query().value_or(""))) out[name] = value;
  return out;
}

// A plain HTTP GET of the URL, as a browser would open the page; the status line.
std::string open_page(const std::string& text) {
  // The request goes to the loopback address whatever host the text names; only the port, path and
  // query are taken from it. The port is dereferenced unchecked, so the URL must carry one.
  auto url = util::url::Url::parse(text).value();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), *url.port()}, ec);
  if (ec) return "connect failed";
  // "Connection: close" matters: the read below collects until the server closes the socket, and a
  // connection kept alive would leave it waiting.
  const std::string request = "GET " + url.path() + "?" + url.query().value_or("") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  // A close by the server ends this read with an end-of-file error, the normal outcome here, so ec
  // is not looked at. An answer without a line break is returned whole, and no answer at all gives
  // an empty string.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer.substr(0, answer.find("\r\n"));
}

// Fixture for one simulated exchange, one data directory and one keyring entry, which outlive any
// single core. A test can therefore replace core_ through make_core() to play a restart while the
// stored state stays.
class CoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown(), with core_, exchanges_ and data_ untouched, which is why
    // TearDown() has to cope with all of them being empty.
    const char* mode = std::getenv("VELTRANO_TEST_KEYRING");
    if (mode == nullptr || std::string_view(mode) != "daemon") {
      GTEST_SKIP() << "needs the keyring session of system_keyring_test.sh";
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/veltrano-core-XXXXXX";
    data_ = ::mkdtemp(pattern);
    // The keyring entry goes by the application identifier, not by the temporary directory, so a
    // key left by an earlier test would otherwise be found by this one.
    ASSERT_TRUE(keychain().delete_());
    sim_ = std::make_unique<SimExchange>(runtime_);
    config_.exchange_http_url = sim_->http_url();
    config_.exchange_ws_url = sim_->ws_url();
    config_.sign_in_url = sim_->http_url().substr(0, sim_->http_url().rfind("/v1")) + "/desktop/sign-in";
    config_.callback_template = "http://127.0.0.1:{port}/callback";
    config_.allow_insecure_localhost = true;
    auto auth = auth_real::RealAuth::create(runtime_, config_,
                                            [this](const std::string& url) { return browse(url); });
    ASSERT_TRUE(auth) << auth.error();
    auth_ = *auth;
    core_ = make_core();
  }

  void TearDown() override {
    // The core goes first, then every client ever made is disconnected while the runtime still
    // runs. The browser threads use the simulator and this fixture's members, so they are joined
    // before any member is destroyed.
    if (core_) {
      core_.reset();
    }
    for (auto& exchange : exchanges_) runtime_.block_on(exchange->disconnect());
    browsers_done();
    if (!data_.empty()) fs::remove_all(data_);
  }

  // Each call makes a separate keychain object, so the tests read what is really stored and not
  // what the core remembers.
  static keychain::SystemKeychain keychain() {
    return keychain::SystemKeychain(std::string(config::kAppIdentifier));
  }

  // A core as the set-up step builds it, with a new exchange client (a new start of the program).
  std::unique_ptr<core::Core> make_core() {
    exchange::real::Options options;
    // The servers are on loopback, so a proxy configured on the machine must not come between.
    options.http.use_proxy = false;
    auto exchange = exchange::real::RealExchange::create(runtime_, sim_->ws_url(), sim_->http_url(), options);
    EXPECT_TRUE(exchange);
    // Kept beside the core's own reference so that a test can disconnect the client of a core it
    // is about to replace, and TearDown() can reach them all.
    exchanges_.push_back(*exchange);
    auto core = std::make_unique<core::Core>(
        auth_, std::make_unique<keychain::SystemKeychain>(std::string(config::kAppIdentifier)),
        std::make_unique<sign_out_intent::FileSignOutIntent>(data_ / sign_out_intent::kMarkerFileName),
        *exchange, "Test laptop");
    core->set_real_mode(std::make_unique<account_state::FileAccountState>(
        data_ / account_state::kLastAccountFileName, data_ / account_state::kCheckpointDirectoryName));
    return core;
  }

  // Waits until every browser has done what it does: what they saw may be read after this.
  void browsers_done() {
    // The joinable check lets a test call this and TearDown() call it again. Never call it while
    // holding mutex_: the browser threads need that lock to finish.
    for (auto& t : browsers_)
      if (t.joinable()) t.join();
  }

  // The browser: opens the page, then the user decides.
  util::Status browse(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    // The decision runs in its own thread because browse() has to return before the sign-in can go
    // on to wait for the redirect that this thread triggers. The URL is copied, as the caller's
    // string may be gone by then.
    browsers_.emplace_back([this, url] {
      auto status = open_page(url);
      {
        std::lock_guard lock(mutex_);
        page_status_ = std::move(status);
      }
      // decision_ is read without the lock, so a test must set it before it calls sign_in().
      if (decision_.empty()) return;  // the user never decides
      // The state value from the opened URL tells the simulator which sign-in is decided. The call
      // is made outside the lock, so that others can take mutex_ while the callback is being
      // answered.
      auto decided = sim_->control("/sign-in/" + decision_, {{"state", query_of(url)["state"]}});
      std::lock_guard lock(mutex_);
      decided_ = std::move(decided);
    });
    return {};
  }

  // The command layer's sign-in: begin under the lock, the browser step, finish under the lock.
  util::Status sign_in() {
    auto begun = core_->begin_sign_in();
    if (!begun) return util::fail(begun.error());
    // This expects begin_sign_in() to have produced a start; any other alternative of the variant
    // throws and fails the test.
    auto start = std::get<core::SignInStart>(std::move(*begun));
    auto outcome = runtime_.block_on(start.auth->sign_in(start.device_name));
    // A failed outcome is handed over as well, since finishing is also what ends the pending state
    // after a cancelled sign-in.
    return runtime_.block_on(core_->finish_sign_in(std::move(outcome)));
  }

  // Takes a new snapshot at each call, so conditions polled through it see later changes.
  exchange::ExchangeSnapshot market() { return core_->snapshot().market; }

  bool connected() {
    return SimExchange::eventually(
        [&] { return market().connection == exchange::ConnectionState::connected; });
  }

  std::vector<std::string> http_requests(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& entry : sim_->received("http")) {
      // The defaults keep a log entry without a method or path from throwing.
      if (entry.value("method", "") == method) out.push_back(entry.value("path", ""));
    }
    return out;
  }

  // Declared first and so destroyed last: the simulator, the sign-in provider and the exchange
  // clients below were all created on this runtime.
  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 2}};
  fs::path data_;
  std::unique_ptr<SimExchange> sim_;
  config::Config config_;
  std::shared_ptr<auth_real::RealAuth> auth_;
  std::vector<std::shared_ptr<exchange::real::RealExchange>> exchanges_;
  std::unique_ptr<core::Core> core_;
  // Guards urls_, browsers_, page_status_ and decided_ while browser threads run. After
  // browsers_done() they are read without it.
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::thread> browsers_;
  // Becomes the last part of the control path, "approve" or "deny"; empty means that no decision
  // is sent.
  std::string decision_ = "approve";
  std::string page_status_;
  nlohmann::json decided_;  // the control port's answer to the decision
};

TEST_F(CoreKeyring, SignInStoresTheKeyAndConnectsThenSignOutRevokesIt) {
  ASSERT_TRUE(sign_in());
  ASSERT_EQ(urls_.size(), 1u);
  auto query = query_of(urls_[0]);
  EXPECT_EQ(query["code_challenge_method"], "S256");
  // An S256 challenge is a SHA-256 hash in unpadded base64url: 256 bits at 6 bits a character take
  // 43 characters.
  EXPECT_EQ(query["code_challenge"].size(), 43u);
  EXPECT_EQ(query["device_name"], "Test laptop");
  browsers_done();
  EXPECT_EQ(page_status_, "HTTP/1.1 200 OK");
  EXPECT_EQ(decided_.value("callback_status", 0), 200);

  auto stored = keychain().load();
  ASSERT_TRUE(stored && *stored);
  const std::string key_id = *(*stored)->key_id;
  EXPECT_EQ(core_->account_id(), (*stored)->account_id);
  EXPECT_TRUE(core_->signed_in());
  EXPECT_EQ(core_->startup_error(), std::nullopt);
  ASSERT_TRUE(connected());
  // Polled separately, because being connected does not by itself show that the key id has reached
  // the snapshot.
  EXPECT_TRUE(SimExchange::eventually([&] { return market().device_key_id == key_id; }));
  const auto snap = core_->snapshot();
  EXPECT_TRUE(snap.signed_in);
  EXPECT_EQ(snap.account_id, (*stored)->account_id);
  std::ifstream last(data_ / account_state::kLastAccountFileName);
  std::string last_account((std::istreambuf_iterator<char>(last)), {});
  EXPECT_EQ(last_account, *(*stored)->account_id);

  ASSERT_TRUE(runtime_.block_on(core_->sign_out()));
  EXPECT_EQ(http_requests("DELETE"), std::vector<std::string>{"/v1/api-keys/" + key_id});
  // The outer dereference takes the result of a load that worked; what must be empty is the
  // optional key inside.
  EXPECT_FALSE(*keychain().load());
  EXPECT_FALSE(fs::exists(data_ / sign_out_intent::kMarkerFileName));
  EXPECT_FALSE(core_->signed_in());
  EXPECT_EQ(market().connection, exchange::ConnectionState::stopped);
}

TEST_F(CoreKeyring, RestartRestoresTheStoredAccount) {
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(connected());
  const auto account = core_->account_id();
  // The first client is disconnected by hand because exchanges_ keeps it alive when core_ is
  // replaced.
  runtime_.block_on(exchanges_.back()->disconnect());

  core_ = make_core();  // the next start
  runtime_.block_on(core_->restore());
  EXPECT_TRUE(core_->signed_in());
  EXPECT_EQ(core_->account_id(), account);
  EXPECT_EQ(core_->startup_error(), std::nullopt);
  ASSERT_TRUE(connected());
  // One upgrade for each of the two runs: the restored core connected once, without a new sign-in.
  EXPECT_EQ(sim_->received("upgrade").size(), 2u);
}

TEST_F(CoreKeyring, AnInterruptedSignOutFinishesAtTheNextStart) {
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(connected());
  // Read now, since restore() deletes the key and the expected DELETE path needs its id.
  const std::string key_id = *(*keychain().load())->key_id;
  runtime_.block_on(exchanges_.back()->disconnect());
  // The previous run quit after marking the sign-out.
  ASSERT_TRUE(sign_out_intent::FileSignOutIntent(data_ / sign_out_intent::kMarkerFileName).mark_pending());

  core_ = make_core();
  runtime_.block_on(core_->restore());
  EXPECT_FALSE(core_->signed_in());
  EXPECT_FALSE(core_->credential_cleanup_pending());
  // The message is expected even though the DELETE arrived and the local key is gone, so a
  // finished cleanup does not mean an empty startup error.
  EXPECT_EQ(core_->startup_error(), core::kCancellationUnconfirmed);
  EXPECT_EQ(http_requests("DELETE"), std::vector<std::string>{"/v1/api-keys/" + key_id});
  EXPECT_FALSE(*keychain().load());
  EXPECT_FALSE(fs::exists(data_ / sign_out_intent::kMarkerFileName));
  EXPECT_EQ(sim_->received("upgrade").size(), 1u);  // restore never connects after a sign-out
}

TEST_F(CoreKeyring, ARevokedKeySignsTheDeviceOutOnce) {
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(connected());
  sim_->control("/keys/revoke", nlohmann::json::object());
  // The sync acts on what the exchange client has published, so the test waits for the error to
  // arrive before calling it.
  ASSERT_TRUE(SimExchange::eventually([&] { return market().credential_error.has_value(); }));
  runtime_.block_on(core_->sync_exchange_state());
  // The second call must find nothing left to do: the message, the cleared keyring and the absence
  // of a DELETE are checked after both.
  runtime_.block_on(core_->sync_exchange_state());
  EXPECT_EQ(core_->startup_error(),
            "This device was disconnected from your account (key revoked). Sign in again.");
  EXPECT_FALSE(core_->signed_in());
  EXPECT_FALSE(core_->credential_cleanup_pending());
  EXPECT_FALSE(*keychain().load());
  EXPECT_FALSE(fs::exists(data_ / sign_out_intent::kMarkerFileName));
  EXPECT_TRUE(http_requests("DELETE").empty());  // the server already revoked it
}

TEST_F(CoreKeyring, ADeniedSignInStoresNothing) {
  decision_ = "deny";
  // sign_in() blocks this thread until the attempt ends, so the cancel has to come from another
  // one.
  std::thread cancel_later([this] {
    // The listener answers the deny with its 400 and keeps waiting; the user then cancels.
    SimExchange::eventually([&] {
      std::lock_guard lock(mutex_);
      // decided_ starts as a null JSON value and changes only when the control port has answered,
      // by which time the callback status is known.
      return !decided_.is_null();
    });
    // Leaves time for a sign-in that wrongly ended on the deny to do so; its error would then
    // differ from the cancel message expected below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the provider is cancelled, so the flag is already up when the attempt returns and
    // is finished.
    core_->lifecycle()->cancel_requested = true;
    runtime_.block_on(auth_->cancel());
  });
  const auto result = sign_in();
  cancel_later.join();
  browsers_done();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign-in cancelled.");
  EXPECT_EQ(decided_.value("callback_status", 0), 400);  // the deny reached the listener
  EXPECT_FALSE(*keychain().load());
  EXPECT_FALSE(core_->signed_in());
  EXPECT_FALSE(core_->sign_in_pending());
  EXPECT_FALSE(core_->lifecycle()->busy);
  const auto posts = http_requests("POST");
  // No code was redeemed, so the denied attempt never got as far as asking for a key.
  EXPECT_EQ(std::count(posts.begin(), posts.end(), "/v1/auth/desktop/redeem"), 0);
  EXPECT_TRUE(sim_->received("upgrade").empty());
}

// With no Secret Service at all, a sign-in is refused before the browser opens and nothing is
// written anywhere.
TEST(CoreWithoutKeyring, SignInIsRefusedAndNothingIsWritten) {
  const char* mode = std::getenv("VELTRANO_TEST_KEYRING");
  if (mode == nullptr || std::string_view(mode) != "absent") {
    GTEST_SKIP() << "needs the bus-less run of system_keyring_test.sh";
  }
  char pattern[] = "/tmp/veltrano-core-XXXXXX";
  const fs::path data = ::mkdtemp(pattern);
  util::async::Runtime runtime;
  struct NoAuth final : auth::AuthProvider {
    boost::asio::awaitable<util::Result<keychain::DeviceKey>> sign_in(std::string) override {
      co_return util::fail("not reached");
    }
    boost::asio::awaitable<void> cancel() override { co_return; }
    boost::asio::awaitable<util::Status> revoke(keychain::DeviceKey) override { co_return util::Status{}; }
  };
  // No simulator runs in this test; creating the client needs no server behind these addresses.
  auto exchange = exchange::real::RealExchange::create(runtime, "ws://127.0.0.1:1/v1/ws",
                                                       "http://127.0.0.1:1/v1");
  ASSERT_TRUE(exchange);
  core::Core core(std::make_shared<NoAuth>(),
                  std::make_unique<keychain::SystemKeychain>(std::string(config::kAppIdentifier)),
                  std::make_unique<sign_out_intent::FileSignOutIntent>(data / sign_out_intent::kMarkerFileName),
                  *exchange, "Test laptop");
  core.set_real_mode(std::make_unique<account_state::FileAccountState>(
      data / account_state::kLastAccountFileName, data / account_state::kCheckpointDirectoryName));
  runtime.block_on(core.restore());
  // restore() meets the unreadable keyring first and reports it, and begin_sign_in() then refuses
  // with the same text instead of starting an attempt.
  EXPECT_EQ(core.startup_error(), "Could not read device key from the system keyring");
  EXPECT_EQ(core.begin_sign_in().error(), "Could not read device key from the system keyring");
  EXPECT_FALSE(core.sign_in_pending());
  // Neither the sign-out marker nor the last account nor a checkpoint may have been left behind.
  EXPECT_TRUE(fs::is_empty(data));
  fs::remove_all(data);
}

}  // namespace
