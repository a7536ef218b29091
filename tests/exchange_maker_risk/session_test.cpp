// The exchange maker-risk session over real sockets, against a stateful stand-in of the exchange's
// settings resource: which reads are accepted, which saves send nothing, how every outcome of a
// sent write is recorded, and that a write whose outcome is unknown is never sent again.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_maker_risk/fake_exchange.hpp"
#include "exchange_maker_risk/gateway/http.hpp"
#include "exchange_maker_risk/session/session.hpp"
#include "exchange_maker_risk/support_admission.hpp"
#include "lane_b/support/files.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace exchange_maker_risk::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fx = fixtures;
using fx::error_body;
using nlohmann::json;

// Answers every lookup with nothing, so variables set on the machine that runs the tests cannot
// change how the client behaves.
config::EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// The argument gives policies that differ in one value, so a test can tell the policy it sent from
// another one. The result is dereferenced unchecked and relies on the fixture being decodable.
std::optional<Policy> policy(std::uint64_t above = 7) {
  return *util::json::decode<Policy>(fx::policy(above));
}

// Each test gets its own folder, exchange and session. session_ is declared last, so it is
// released before the exchange and the folder it works with. Tests drive the session through read
// and save, then compare the returned view with the receipt file and with the requests the
// exchange received.
class ExchangeRiskSession : public ::testing::Test {
 protected:
  ExchangeRiskSession() { session_ = make_session(dir_.path()); }

  std::shared_ptr<Session> make_session(const fs::path& data) {
    platform::http::ClientOptions options;
    options.env = no_environment();
    // The base is given with a trailing slash here, while the restart test at the end passes it
    // without one.
    auto made = Session::create(exchange_.base() + "/", data / "exchange-maker-risk" / "real", std::move(options));
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // Runs one coroutine to its end on the test's thread and returns its result; an exception thrown
  // inside comes out of get().
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // An io_context that has run out of work stays stopped. Without the restart a second run()
    // would return at once, and get() would wait forever for a coroutine that never ran.
    io_.restart();
    io_.run();
    return future.get();
  }

  // The arguments are taken by value so that they live in the coroutine's frame. The session can
  // then suspend as often as it needs without its admission going away under it.
  static asio::awaitable<util::Result<View>> read_with(std::shared_ptr<Session> s, Admission a) {
    co_return co_await s->read(a);
  }
  static asio::awaitable<util::Result<View>> save_with(std::shared_ptr<Session> s, Admission a,
                                                       std::uint64_t expected,
                                                       std::optional<Policy> p) {
    co_return co_await s->save(a, expected, std::move(p));
  }

  util::Result<View> read(Admission a) { return run(read_with(session_, std::move(a))); }
  util::Result<View> read() { return read(fx::admission(generation_)); }
  // The expected version is the one the caller believes is current. The policy defaults to the
  // same one on every call, and std::nullopt asks for its removal.
  util::Result<View> save(std::uint64_t expected, std::optional<Policy> p = policy()) {
    return run(save_with(session_, fx::admission(generation_), expected, std::move(p)));
  }
  // Loads the record from disk anew on each call, so a test sees what was really stored and not
  // what the session holds in memory.
  store::Saved file() { return *session_->store().load("acct-1"); }
  std::string file_text() { return lane_b_test::read(session_->store().file_of("acct-1")); }

  util_test::TempDir dir_;
  asio::io_context io_;
  fx::FakeExchange exchange_;
  // Admissions are made from this generation, and advancing it stands for a sign-out.
  fx::Generation generation_;
  std::shared_ptr<Session> session_;
};

TEST_F(ExchangeRiskSession, AViewWithoutAdmissionShowsWhatIsOnFile) {
  // No read has happened yet, so there is no file and the settings and last write are null.
  // Building the view must not contact the exchange.
  const auto view = run(session_->unavailable("acct-1", ReadState::not_available_yet));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(util::json::to_text(*view),
            R"({"accountId":"acct-1","readState":"notAvailableYet","writeAllowed":false,"stale":true,"settings":null,"lastWrite":null,"unresolved":false})");
  EXPECT_TRUE(exchange_.received().empty());
}

TEST_F(ExchangeRiskSession, ReadsAcceptedAndRefused) {
  exchange_.set_version(3);
  auto ready = read();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->read_state, ReadState::ready);
  EXPECT_TRUE(ready->write_allowed);
  EXPECT_FALSE(ready->stale);
  EXPECT_EQ(ready->settings->policy_version, 3u);

  // A queued reply answers one request in place of the exchange's own state. After a 503 the view
  // falls back to the settings on file, version 3, and marks them stale.
  exchange_.queue("GET", loopback::text_reply(503, "down"));
  auto unavailable = read();
  EXPECT_EQ(unavailable->read_state, ReadState::not_available_yet);
  EXPECT_TRUE(unavailable->stale);
  EXPECT_EQ(unavailable->settings->policy_version, 3u);

  // Unlike the 503, a 500 counts as a failed read, not as a service that is not available yet.
  exchange_.queue("GET", loopback::json_reply(500, error_body("internal").dump()));
  EXPECT_EQ(read()->read_state, ReadState::read_failed);

  // Version 2 is older than version 3 on file, so a reply that is valid in itself is still refused
  // and the file keeps its exact bytes.
  const std::string before = file_text();
  exchange_.queue("GET", loopback::json_reply(200, fx::settings(2).dump()));
  auto older = read();
  EXPECT_EQ(older->read_state, ReadState::read_failed);
  EXPECT_EQ(older->settings->policy_version, 3u);
  EXPECT_EQ(file_text(), before);

  // An equal version is accepted and stored, since utilization can move while the policy stays the
  // same. The rule is therefore "not older" and not "strictly newer".
  json same = fx::settings(3);
  same["utilization"]["as_of"] = 1'800'000'000'000;
  exchange_.queue("GET", loopback::json_reply(200, same.dump()));
  EXPECT_EQ(read()->read_state, ReadState::ready);
  EXPECT_NE(file_text(), before);

  // With the feature switched off the state matches that of a 503, but the view is not stale;
  // writing stays blocked.
  Admission switched_off = fx::admission(generation_);
  switched_off.available = false;
  auto off = read(std::move(switched_off));
  EXPECT_EQ(off->read_state, ReadState::not_available_yet);
  EXPECT_FALSE(off->stale);
  EXPECT_FALSE(off->write_allowed);
}

TEST_F(ExchangeRiskSession, StaleAndFreshFileSavesSendNothing) {
  exchange_.set_version(3);
  // Version 3 is what the exchange holds, but nothing has been read into the file yet. The save
  // compares with the file, so it ends in a conflict.
  auto fresh = save(3);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->last_write, WriteState::conflict);
  ASSERT_TRUE(read());
  // Now the file holds 3 and the caller expects 2. Both conflicts are decided before a receipt is
  // written, so no operation is recorded.
  auto stale = save(2);
  EXPECT_EQ(stale->last_write, WriteState::conflict);
  EXPECT_EQ(exchange_.count("PUT"), 0u);
  EXPECT_TRUE(file().operations.empty());
}

TEST_F(ExchangeRiskSession, ASavedWriteIsRecordedAndReadBack) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // A fresh record starts at an arbitrary counter, so the id is checked relative to it. This works
  // because the read above has already put the record on disk; without a file, two loads would
  // give different counters.
  const std::uint64_t counter = file().counter;
  auto saved = save(3);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->last_write, WriteState::saved);
  EXPECT_EQ(saved->settings->policy_version, 4u);
  EXPECT_TRUE(saved->write_allowed);
  const store::Saved record = file();
  ASSERT_EQ(record.operations.size(), 1u);
  EXPECT_EQ(record.operations[0].update.update_id, counter + 1);
  EXPECT_EQ(record.operations[0].key_id, "key-1");
  EXPECT_EQ(exchange_.count("PUT"), 1u);
  // A removal is a write like any other.
  auto removed = save(4, std::nullopt);
  EXPECT_EQ(removed->last_write, WriteState::saved);
  EXPECT_FALSE(removed->settings->policy);
  EXPECT_EQ(removed->settings->policy_version, 5u);
}

// 409 and 422 are definite answers, so the write ends as a conflict or refused. 503 and 500 leave
// open whether it was applied: a good read afterwards turns that into observedUnknown, and a
// failed one leaves the receipt unknown and unresolved.
TEST_F(ExchangeRiskSession, OutcomesOfASentWrite) {
  struct Case {
    const char* name;
    loopback::Reply put;
    std::optional<loopback::Reply> read_after;  // none: the read succeeds
    WriteState last_write;
    ReadState read_state;
    bool unresolved;
  };
  const Case cases[] = {
      {"409", loopback::json_reply(409, error_body("conflict").dump()), std::nullopt, WriteState::conflict, ReadState::ready, false},
      {"422", loopback::json_reply(422, error_body("validation").dump()), std::nullopt, WriteState::refused, ReadState::ready, false},
      {"503, read good", loopback::text_reply(503, "x"), std::nullopt, WriteState::observed_unknown, ReadState::not_available_yet, false},
      {"503, read failed", loopback::text_reply(503, "x"), loopback::text_reply(500, "x"), WriteState::unknown, ReadState::not_available_yet, true},
      {"500", loopback::json_reply(500, error_body("internal").dump()), std::nullopt, WriteState::observed_unknown, ReadState::ready, false},
  };
  for (const Case& c : cases) {
    util_test::TempDir data;
    // A new folder for each case keeps receipts apart. The unresolved one left by the fourth case
    // would otherwise turn the next case's save into a mere read.
    session_ = make_session(data.path());
    exchange_.set_version(3);
    ASSERT_TRUE(read()) << c.name;
    // The replies are queued after the first read, because that read would otherwise use up the
    // GET reply meant for the one that follows the write.
    exchange_.queue("PUT", c.put);
    if (c.read_after) exchange_.queue("GET", *c.read_after);
    auto view = save(3);
    ASSERT_TRUE(view) << c.name << ": " << view.error();
    EXPECT_EQ(view->last_write, c.last_write) << c.name;
    EXPECT_EQ(view->read_state, c.read_state) << c.name;
    EXPECT_EQ(view->unresolved, c.unresolved) << c.name;
    if (c.read_state == ReadState::not_available_yet || c.unresolved) {
      EXPECT_FALSE(view->write_allowed) << c.name;
    }
  }
}

TEST_F(ExchangeRiskSession, ATimedOutWriteIsSettledByAReadAndNeverResent) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // The exchange applies the write, moving to version 4, and then holds its answer. The follow-up
  // read fails as well, so the session has nothing to settle the receipt with.
  exchange_.after_apply(fx::held());
  exchange_.queue("GET", loopback::text_reply(500, "x"));
  auto unknown = save(3);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->last_write, WriteState::unknown);
  EXPECT_TRUE(unknown->unresolved);
  EXPECT_FALSE(unknown->write_allowed);
  // The next save only reads; the read stamps the version and unblocks writes.
  auto settled = save(3);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(exchange_.count("PUT"), 1u);
  // Version 4 shows that the policy moved, but not that this write moved it, so the state becomes
  // observedUnknown instead of saved.
  EXPECT_EQ(settled->last_write, WriteState::observed_unknown);
  EXPECT_FALSE(settled->unresolved);
  EXPECT_EQ(settled->settings->policy_version, 4u);
  EXPECT_EQ(file().operations.back().observed_version, 4u);
  // A new save carries a new update id; the lost one is not sent again.
  const std::uint64_t lost = file().operations.back().update.update_id;
  ASSERT_TRUE(save(4));
  ASSERT_EQ(exchange_.count("PUT"), 2u);
  std::vector<std::uint64_t> sent;
  for (const auto& r : exchange_.received()) {
    if (r.method == "PUT") sent.push_back(json::parse(r.body)["update_id"].get<std::uint64_t>());
  }
  // Exactly two writes with consecutive ids: had the lost one been sent again, its id would appear
  // twice.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{lost, lost + 1}));
}

TEST_F(ExchangeRiskSession, AWriteAppliedThenDroppedIsNeverResent) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // The write is applied, but the connection drops before the answer. No failing read is queued
  // this time, so the same save settles its receipt at version 4.
  exchange_.after_apply(fx::dropped());
  auto view = save(3);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->last_write, WriteState::observed_unknown);
  EXPECT_EQ(view->settings->policy_version, 4u);
  EXPECT_EQ(exchange_.count("PUT"), 1u);
  EXPECT_EQ(exchange_.version(), 4u);
}

TEST_F(ExchangeRiskSession, AnAcknowledgmentOfAnotherPolicyIsUnknown) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // The id is worked out in advance so that the acknowledgment matches in both id and version, 3 +
  // 1 = 4. The policy alone differs from the one sent.
  const std::uint64_t id = file().counter + 1;
  exchange_.queue("PUT", loopback::json_reply(200, json({{"update_id", id}, {"settings", fx::settings(4, fx::policy(9))}}).dump()));
  // A good read would turn the state into observedUnknown and hide that the acknowledgment was
  // rejected.
  exchange_.queue("GET", loopback::text_reply(500, "x"));
  auto view = save(3);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->last_write, WriteState::unknown);
}

TEST_F(ExchangeRiskSession, SignOutDuringTheRequestDropsIt) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // The hook runs while the write is in flight, so the generation in the admission is out of date
  // before an answer can arrive.
  exchange_.on_put([this] { generation_.advance(); });
  exchange_.after_apply(fx::held());
  const auto started = std::chrono::steady_clock::now();
  auto view = save(3);
  ASSERT_TRUE(view) << view.error();
  // The answer is held, so returning within four seconds shows that the sign-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(view->read_state, ReadState::read_failed);
  // The request may already have been applied, so dropping it must not clear the receipt.
  EXPECT_EQ(view->last_write, WriteState::unknown);
  EXPECT_TRUE(view->unresolved);
  EXPECT_EQ(exchange_.count("GET"), 1u);  // the read after it was never started
}

TEST_F(ExchangeRiskSession, TwoSavesOnOneVersionMakeOnePut) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  // Both saves are queued before the context runs, so they overlap at their suspension points. The
  // session has to finish one before it checks the other: the first moves the file from 3 to 4,
  // and the second then finds that its expected 3 is out of date.
  auto first = asio::co_spawn(io_, save_with(session_, fx::admission(generation_), 3, policy(8)), asio::use_future);
  auto second = asio::co_spawn(io_, save_with(session_, fx::admission(generation_), 3, policy(9)), asio::use_future);
  io_.restart();
  io_.run();
  EXPECT_EQ(first.get()->last_write, WriteState::saved);
  EXPECT_EQ(second.get()->last_write, WriteState::conflict);
  EXPECT_EQ(exchange_.count("PUT"), 1u);
}

TEST_F(ExchangeRiskSession, ThirtyTwoReceipts) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  store::Saved record = file();
  // The record is filled with ids 1 to 32 under a counter of 100, which keeps it valid. The next
  // save takes id 101 and the oldest receipt is dropped, so the list stays at 32 and starts with
  // id 2.
  record.counter = 100;
  for (std::uint64_t id = 1; id <= 32; ++id) {
    record.operations.push_back(store::Operation{Update{id, 2, policy()}, "key-1", WriteState::saved, std::nullopt});
  }
  ASSERT_TRUE(session_->store().save(record));
  auto saved = save(3);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(file().operations.size(), 32u);
  EXPECT_EQ(file().operations.front().update.update_id, 2u);

  // An unresolved receipt, the oldest included, turns a save into a read that settles it.
  record = file();
  record.operations.front().state = WriteState::unknown;
  ASSERT_TRUE(session_->store().save(record));
  auto read_only = save(4);
  ASSERT_TRUE(read_only) << read_only.error();
  // The count is still the one from the earlier save. No new receipt was added either, so none had
  // to be dropped.
  EXPECT_EQ(exchange_.count("PUT"), 1u);
  EXPECT_EQ(file().operations.front().observed_version, 4u);
  EXPECT_EQ(file().operations.size(), 32u);
}

TEST_F(ExchangeRiskSession, BadInputChangesNothing) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  const std::string before = file_text();
  // The policy has the right type, but its window is refused by the schema. That check comes
  // before the receipt and the request, so not even the counter moves.
  Policy window = *policy();
  window.rolling_window_s = 900;
  auto refused = save(3, window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid exchange risk settings");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(exchange_.count("PUT"), 0u);

  // The exchange would answer this read normally, but a file of another schema version stops it.
  // The error is returned and the file is kept as found, so its receipts are not overwritten.
  const std::string edited = lane_b_test::replaced(before, "\"schema_version\":1", "\"schema_version\":2");
  lane_b_test::write(session_->store().file_of("acct-1"), edited);
  auto invalid = read();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Exchange risk receipt storage invalid");
  EXPECT_EQ(file_text(), edited);
}

TEST_F(ExchangeRiskSession, TheCounterRunsOut) {
  exchange_.set_version(3);
  ASSERT_TRUE(read());
  store::Saved record = file();
  // This is the last counter the store accepts, so there is no id left for another write. The save
  // fails before sending anything.
  record.counter = store::kMaxCounter;
  ASSERT_TRUE(session_->store().save(record));
  EXPECT_EQ(save(3).error(), "Exchange risk receipt counter exhausted");
  EXPECT_EQ(exchange_.count("PUT"), 0u);
}

// Coroutines for the restart test, which does not use the fixture. They take their arguments by
// value for the same reason as the fixture's.
struct ExchangeRiskSessionReadSave {
  // A save needs settings on file to compare with, so the first process has to read before it can
  // write. After the restart the file exists already, and save alone is enough.
  static asio::awaitable<util::Result<View>> read_then_save(std::shared_ptr<Session> s, Admission a) {
    auto first = co_await s->read(a);
    if (!first) co_return first;
    co_return co_await s->save(a, 3, policy());
  }
  static asio::awaitable<util::Result<View>> save(std::shared_ptr<Session> s, Admission a) {
    co_return co_await s->save(a, 3, policy());
  }
};

// A process killed while its write is held leaves the receipt "unknown"; after a restart a save
// sends only a read.
TEST(ExchangeRiskRestart, AProcessKilledDuringItsWriteLeavesAnUnknownReceipt) {
  // In this style the child runs the test binary again from the start and repeats everything above
  // EXPECT_EXIT. It would create a folder of its own, so the parent passes its folder on through
  // the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kEnv = "VELTRANO_RECEIPT_TEST_DIR";
  std::optional<util_test::TempDir> own;
  fs::path data;
  if (const char* inherited = std::getenv(kEnv)) {
    data = inherited;
  } else {
    // Only the parent owns the folder, so it outlives the child and is removed when the test ends.
    own.emplace();
    data = own->path();
    ::setenv(kEnv, data.c_str(), 1);
  }
  const auto session_at = [&](fx::FakeExchange& exchange) {
    platform::http::ClientOptions options;
    options.env = no_environment();
    return *Session::create(exchange.base(), data / "receipts", std::move(options));
  };
  const auto run = [](asio::io_context& io, auto task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  };
  // The block runs in the child. The exchange kills the process as soon as the write reaches it,
  // so a receipt found later must have been stored before the request was sent. The base address
  // is written down first, because the parent needs it to find the folder. Reaching exit(0) would
  // mean that no kill happened, and the check would fail.
  EXPECT_EXIT(
      {
        fx::FakeExchange exchange;
        fx::Generation generation;
        asio::io_context io;
        exchange.set_version(3);
        exchange.on_put([] { std::raise(SIGKILL); });
        auto session = session_at(exchange);
        lane_b_test::write(data / "base", exchange.base());
        (void)run(io, ExchangeRiskSessionReadSave::read_then_save(session, fx::admission(generation)));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kEnv);

  fx::FakeExchange exchange;
  fx::Generation generation;
  asio::io_context io;
  exchange.set_version(3);
  // The receipts of the killed process's endpoint, read back through today's.
  platform::http::ClientOptions options;
  options.env = no_environment();
  auto transport = gateway::Http::create(exchange.base(), std::move(options));
  ASSERT_TRUE(transport);
  // The receipt folder is derived from the base address, and the new exchange has another one. The
  // store is therefore opened with the old address while requests go to the new exchange.
  auto session = std::make_shared<Session>(
      store::Store(data / "receipts", lane_b_test::read(data / "base")), *transport);
  const store::Saved before = *session->store().load("acct-1");
  ASSERT_EQ(before.operations.size(), 1u);
  EXPECT_EQ(before.operations[0].state, WriteState::unknown);
  auto view = run(io, ExchangeRiskSessionReadSave::save(session, fx::admission(generation)));
  ASSERT_TRUE(view) << view.error();
  // These counts belong to the new exchange alone, so zero means that the restarted session did
  // not repeat the write.
  EXPECT_EQ(exchange.count("PUT"), 0u);
  EXPECT_EQ(exchange.count("GET"), 1u);
  EXPECT_EQ(view->last_write, WriteState::observed_unknown);
}

}  // namespace
}  // namespace exchange_maker_risk::session
