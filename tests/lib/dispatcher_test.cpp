/*
 * Checks the way of a command from its name to its answer. An invocation goes to the dispatcher,
 * which either leaves it to the shell by returning false, or checks its shared objects and
 * arguments, runs the handler and settles the reply. The reply object records that answer under a
 * lock, so a test can wait for a handler that runs on a worker thread. Lookups and handlers have
 * to be registered before a command is invoked: a missing lookup gives a refusal, a missing
 * handler leaves the command to the shell. The command table is also checked on its own, for its
 * names, order and run modes.
 */
#include "lib/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/run.hpp"
#include "util/async/runtime.hpp"

namespace lib::commands {
namespace {

using nlohmann::json;
using platform::shell::AppHandle;
using platform::shell::Invocation;

// Records the one answer of an invocation and lets a test wait for it.
class RecordingReply final : public platform::shell::Reply {
 public:
  void resolve(const json& value) override { settle(true, value); }
  void reject(const json& value) override { settle(false, value); }

  // {resolved, value}, waiting up to 5 s.
  std::pair<bool, json> wait() {
    std::unique_lock lock(mutex_);
    // The condition also covers an answer that came before the wait began. After a timeout the
    // failure is recorded and the caller gets {false, null}, so the test goes on instead of
    // hanging.
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_ > 0; })) {
      ADD_FAILURE() << "no reply";
    }
    return {resolved_, value_};
  }
  // Does not wait, so a test can show that an answer is already there, or that none has been
  // given.
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void settle(bool resolved, const json& value) {
    std::lock_guard lock(mutex_);
    // A count rather than a flag, so that a second answer to the same invocation can be noticed.
    ++answers_;
    resolved_ = resolved;
    value_ = value;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int answers_ = 0;
  bool resolved_ = false;
  json value_;
};

// A handler's answer, ready at once.
boost::asio::awaitable<Outcome> answer(Outcome outcome) { co_return outcome; }

// Each test starts with a dispatcher that has no lookups and no handlers, and adds only what the
// check it looks at needs.
class DispatcherTest : public ::testing::Test {
 protected:
  // The result of invoking `name` with `args`: {handled, resolved, value}.
  struct Answer {
    bool handled;
    bool resolved;
    json value;
  };
  Answer invoke(std::string_view name, json args = json::object()) {
    auto reply = std::make_shared<RecordingReply>();
    Invocation invocation{std::string(name), std::make_shared<const json>(std::move(args)), reply};
    const bool handled = dispatcher_.handle(app_, std::move(invocation));
    // Nobody settles the reply of a command that was not taken, so waiting for it would only run
    // into the 5 s limit.
    if (!handled) return {false, false, nullptr};
    auto [resolved, value] = reply->wait();
    return {true, resolved, value};
  }

  // Marks every shared object as registered, as the setup step would.
  void register_everything() {
    for (Shared shared : {Shared::Core, Shared::Agent, Shared::Session, Shared::Make,
                          Shared::Registry}) {
      // The lookup reports only that the object is there. None stands behind it, and the handlers
      // in these tests use none.
      dispatcher_.set_lookup(shared, [](const auto&, std::string_view) { return true; });
    }
  }

  // A handler answering null for every command of the table, as the application has one for
  // each; the checks before it are what a test looks at.
  void handle_every_command() {
    for (const Command& command : all_commands()) {
      // The kind of handler has to fit the run mode in the table, as a handler of the other mode
      // is not taken for the command's own.
      if (command.run == Run::Sync) {
        dispatcher_.set_handler(command.name,
                                SyncHandler([](Call&) -> Outcome { return json(nullptr); }));
      } else {
        dispatcher_.set_handler(command.name,
                                AsyncHandler([](Call&) { return answer(json(nullptr)); }));
      }
    }
  }

  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 2}};
  // Declared after the runtime it runs on, so it is destroyed before it.
  Dispatcher dispatcher_{runtime_};
  AppHandle app_ = platform::shell::unbuilt_application();
};

TEST(CommandTable, HoldsTheFiftySixNamesWithTheirRunModes) {
  const auto commands = all_commands();
  ASSERT_EQ(commands.size(), 56u);
  std::set<std::string_view> names;
  std::vector<std::size_t> sync_positions;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    names.insert(commands[i].name);
    if (commands[i].run == Run::Sync) sync_positions.push_back(i);
  }
  // As many different names as entries, so no name occurs twice.
  EXPECT_EQ(names.size(), 56u);
  // Positions are compared, so moving a command in the table fails here just as changing its run
  // mode does. Ten commands are synchronous, the other 46 are not.
  EXPECT_EQ(sync_positions, (std::vector<std::size_t>{12, 13, 14, 16, 17, 18, 23, 42, 45, 47}));
  EXPECT_EQ(commands[0].name, "get_snapshot");
  EXPECT_EQ(commands[55].name, "asset_settings_view");
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  struct Case {
    std::string_view name;
    bool found;
  };
  // Near misses around real names: other case, a trailing blank, one letter more or less. The row
  // with the explicit length 13 keeps the NUL after the 12 letters of get_snapshot, which a plain
  // literal would lose, and shows that the whole length is compared.
  const Case cases[] = {
      {"stop", true},
      {"Stop", false},
      {"stop ", false},
      {"stopp", false},
      {"sto", false},
      {"get_snapshot", true},
      {std::string_view("get_snapshot\0", 13), false},
      {"acknowledge_asset_migration", true},   // 27, the longest
      {"acknowledge_asset_migrations", false}, // 28
      {"", false},
      {"make_action", true},
      {"make_actio", false},
  };
  for (const auto& [name, found] : cases) {
    EXPECT_EQ(find(name) != nullptr, found) << '"' << name << '"';
  }
  // No command has 5, 25 or 26 characters, or fewer than 4 or more than 27.
  for (const Command& command : all_commands()) {
    const std::size_t n = command.name.size();
    // This leaves the lengths 4, 6 to 24 and 27. A new command of another length fails here.
    EXPECT_TRUE(n >= 4 && n <= 27 && n != 5 && n != 25 && n != 26) << command.name;
  }
  // The largest group, of 17 characters, holds eight names.
  std::size_t seventeen = 0;
  // The comparison adds 1 for a name of 17 characters and 0 for any other.
  for (const Command& command : all_commands()) seventeen += command.name.size() == 17;
  EXPECT_EQ(seventeen, 8u);
}

TEST_F(DispatcherTest, LeavesUnknownNamesToTheShell) {
  EXPECT_FALSE(invoke("nope").handled);
  EXPECT_FALSE(invoke("STOP").handled);
  // The sentence for such a name comes from the shell's own function, which is called directly
  // here.
  EXPECT_EQ(platform::shell::command_not_found("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, RefusesCommandsWhoseSharedObjectsAreNotRegistered) {
  // A command without a handler would be left to the shell, and no refusal could be seen. No
  // lookup is registered, so every shared object counts as missing.
  handle_every_command();
  struct Case {
    std::string_view name;
    json args;
    std::string_view sentence;
  };
  // The rows show which check speaks first. maker_loss_action gets a number as its action and
  // still answers about `core`, so the lookup came before the arguments. take_action and
  // make_action complain about their input first and reach the missing session only once it
  // decodes. 70000 is refused because a u16 ends at 65535.
  const Case cases[] = {
      {"get_snapshot", json::object(), "state not managed for field `core` on command `get_snapshot`"},
      {"get_snapshot", {{"assets", 1}, {"x", nullptr}},
       "state not managed for field `core` on command `get_snapshot`"},
      {"get_agent", json::object(), "state not managed for field `agent` on command `get_agent`"},
      {"maker_loss_action", {{"action", 1}},
       "state not managed for field `core` on command `maker_loss_action`"},
      // Shared objects come before arguments, except for the commands that decode first.
      {"set_quote_assets", json::object(),
       "state not managed for field `core` on command `set_quote_assets`"},
      {"take_action", json::object(),
       "invalid args `input` for command `take_action`: command take_action missing required key input"},
      {"take_action", {{"input", json::object()}},
       "invalid args `input` for command `take_action`: missing field `action`"},
      {"take_action", {{"input", {{"action", "load"}}}},
       "state not managed for field `session` on command `take_action`"},
      // make_action reads its request first, with the request's own texts, and is then refused
      // by the lookup of its session until the Make session is registered.
      {"make_action", json::object(),
       "invalid args `request` for command `make_action`: command make_action missing required "
       "key request"},
      {"make_action", {{"request", nullptr}},
       "invalid args `request` for command `make_action`: invalid type: null, expected struct "
       "Request"},
      {"make_action", {{"request", {{"accountId", "a"}, {"input", {{"action", "reset"}}}}}},
       "invalid args `request` for command `make_action`: missing field `expectedRevision`"},
      {"make_action",
       {{"request", {{"accountId", "a"}, {"input", {{"action", "snapshot"}, {"expectedRevision", 3}}}}}},
       "invalid args `request` for command `make_action`: unknown field `expectedRevision`, there "
       "are no fields"},
      {"make_action",
       {{"request", {{"accountId", "a"},
                     {"input", {{"action", "setLimits"}, {"expectedRevision", 1},
                                {"limits", {{"perRfqBps", 70000}}}}}}}},
       "invalid args `request` for command `make_action`: invalid value: integer `70000`, expected "
       "u16"},
      {"make_action", {{"request", {{"accountId", "a"}, {"input", {{"action", "snapshot"}}}}}},
       "state not managed for field `session` on command `make_action`"},
      {"acknowledge_asset_migration", {{"accountId", "a"}, {"expectedRevision", -1}},
       "invalid args `expectedRevision` for command `acknowledge_asset_migration`: invalid value: "
       "integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    const Answer answer = invoke(c.name, c.args);
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_FALSE(answer.resolved) << c.name;
    EXPECT_EQ(answer.value, json(c.sentence)) << c.name;
  }
}

TEST_F(DispatcherTest, DecodesArgumentsInOrderWithTheReadersMessage) {
  // With every lookup passing, a refusal can only come from decoding the arguments.
  register_everything();
  handle_every_command();
  struct Case {
    std::string_view name;
    json args;
    std::string_view sentence;
  };
  // Each sentence names the first argument that fails. In the close_agent_chat row both values are
  // wrong, but 1.5 for `conversationId` is reported and the null after it is not. In the
  // get_recent_closes row two arguments decode and the missing third one is named. A wrong
  // element, such as the 5 in the asset list, is reported under the name of the whole list.
  const Case cases[] = {
      {"set_quote_assets", json::object(),
       "invalid args `assets` for command `set_quote_assets`: command set_quote_assets missing "
       "required key assets"},
      {"set_quote_assets", {{"assets", "BTC"}},
       "invalid args `assets` for command `set_quote_assets`: invalid type: string \"BTC\", "
       "expected a sequence"},
      {"set_quote_assets", {{"assets", {"BTC", 5}}},
       "invalid args `assets` for command `set_quote_assets`: invalid type: integer `5`, "
       "expected a string"},
      {"remove_agent_account", {{"accountId", "a"}, {"confirmed", "yes"}},
       "invalid args `confirmed` for command `remove_agent_account`: invalid type: string "
       "\"yes\", expected a boolean"},
      // The first failing argument decides.
      {"close_agent_chat", {{"conversationId", 1.5}, {"confirmed", nullptr}},
       "invalid args `conversationId` for command `close_agent_chat`: invalid type: floating "
       "point `1.5`, expected u64"},
      {"get_recent_closes", {{"asset", "BTC"}, {"interval", "1m"}},
       "invalid args `limit` for command `get_recent_closes`: command get_recent_closes missing "
       "required key limit"},
      {"open_web_link", {{"url", nullptr}},
       "invalid args `url` for command `open_web_link`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    const Answer answer = invoke(c.name, c.args);
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_FALSE(answer.resolved) << c.name;
    EXPECT_EQ(answer.value, json(c.sentence)) << c.name;
  }
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeMissingOrNull) {
  register_everything();
  std::vector<json> seen;
  std::mutex mutex;
  dispatcher_.set_handler("test_agent", AsyncHandler([&seen, &mutex](Call& call) {
    // The handler runs on the runtime's threads, not on the test's.
    const std::lock_guard lock(mutex);
    seen.push_back(call.arg("automatic"));
    return answer(json(nullptr));
  }));
  EXPECT_TRUE(invoke("test_agent", {{"kind", "codex"}}).resolved);
  EXPECT_TRUE(invoke("test_agent", {{"kind", "codex"}, {"automatic", nullptr}}).resolved);
  EXPECT_TRUE(invoke("test_agent", {{"kind", "codex"}, {"automatic", true}}).resolved);
  // A missing argument and an explicit null reach the handler alike, as null. No lock is needed
  // here: each invoke has waited for its reply, which is given after the handler has stored its
  // value.
  EXPECT_EQ(seen, (std::vector<json>{nullptr, nullptr, true}));
  // Optional does not mean unchecked: a value that is present must still have the right type.
  const Answer bad = invoke("test_agent", {{"kind", "codex"}, {"automatic", 1}});
  EXPECT_EQ(bad.value, json("invalid args `automatic` for command `test_agent`: invalid type: "
                            "integer `1`, expected a boolean"));
}

TEST_F(DispatcherTest, SyncCommandsAnswerInsideTheInvocation) {
  register_everything();
  dispatcher_.set_handler("get_agent", SyncHandler([](Call&) -> Outcome { return json{{"ok", 1}}; }));
  // Sent by hand instead of through invoke, whose wait would also accept an answer that came
  // later.
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(dispatcher_.handle(
      app_, Invocation{"get_agent", std::make_shared<const json>(json::object()), reply}));
  EXPECT_EQ(reply->answers(), 1);  // already answered when handle returned
  EXPECT_EQ(reply->wait().second, (json{{"ok", 1}}));
}

TEST_F(DispatcherTest, AsyncCommandsRunAsIndependentTasks) {
  register_everything();
  // The first invocation waits until the second has run: they cannot be serialised.
  std::promise<void> second_ran;
  // Shared, because the handler is called twice and each call needs its own copy of the future.
  auto second_ran_future = second_ran.get_future().share();
  dispatcher_.set_handler("get_snapshot", AsyncHandler([&second_ran, second_ran_future](Call& call) {
    // `n` is read from the call before the coroutine starts, and everything else comes in as a
    // parameter, so the coroutine's frame holds no reference to the call or to the handler's
    // captures.
    return [](int n, std::promise<void>* second_ran,
              std::shared_future<void> second_ran_future) -> boost::asio::awaitable<Outcome> {
      if (n == 1) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor);
        // Looks without blocking and sleeps on a timer in between, so the waiting command does not
        // hold a worker thread that the second one may need.
        while (second_ran_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      } else {
        // A promise can be set only once, so just one invocation may carry an `n` other than 1.
        second_ran->set_value();
      }
      co_return json(n);
    }(call.arg("n").get<int>(), &second_ran, second_ran_future);
  }));
  auto first = std::make_shared<RecordingReply>();
  auto second = std::make_shared<RecordingReply>();
  ASSERT_TRUE(dispatcher_.handle(
      app_, Invocation{"get_snapshot", std::make_shared<const json>(json{{"n", 1}}), first}));
  ASSERT_TRUE(dispatcher_.handle(
      app_, Invocation{"get_snapshot", std::make_shared<const json>(json{{"n", 2}}), second}));
  // If commands ran one after the other, the first would wait for a second that never starts, and
  // this wait would fail after 5 s.
  EXPECT_EQ(first->wait(), std::make_pair(true, json(1)));
  EXPECT_EQ(second->wait(), std::make_pair(true, json(2)));
}

TEST_F(DispatcherTest, ErrorsPassUnchangedAndCommandsWithoutHandlersAreLeftToTheShell) {
  register_everything();
  // The error is an object, not a sentence: it has to reach the page as it is, with no text put
  // around it.
  dispatcher_.set_handler("make_action", AsyncHandler([](Call&) -> boost::asio::awaitable<Outcome> {
    co_return std::unexpected(json{{"code", "unavailable"}, {"message", "Make is unavailable."}});
  }));
  const Answer make = invoke(
      "make_action", {{"request", {{"accountId", "a"}, {"input", {{"action", "snapshot"}}}}}});
  EXPECT_FALSE(make.resolved);
  EXPECT_EQ(make.value, (json{{"code", "unavailable"}, {"message", "Make is unavailable."}}));

  // Neither a synchronous nor an asynchronous command without a handler answers here: the shell
  // rejects it as it rejects an unknown name.
  EXPECT_FALSE(invoke("available_update").handled);
  EXPECT_FALSE(invoke("get_snapshot").handled);
  // A handler of the other run mode is not the command's handler.
  dispatcher_.set_handler("available_update", AsyncHandler([](Call&) { return answer(json(1)); }));
  EXPECT_FALSE(invoke("available_update").handled);
}

TEST(CommandMap, TheApplicationRegistersAHandlerForEveryCommand) {
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 1}};
  Dispatcher dispatcher(runtime);
  // The application's own registration, not the fixture's, so a command added to the table without
  // a handler fails here. Only the presence of the handlers is checked; none is run.
  lib::register_commands(dispatcher);
  for (const Command& command : all_commands()) {
    EXPECT_TRUE(dispatcher.has_handler(command)) << command.name;
  }
}

TEST_F(DispatcherTest, OwnsItsCommandTasksAndCancelsThemWhenAskedOrDestroyed) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancel_all");
    // A dispatcher of its own for each round, as one of the rounds destroys it.
    auto dispatcher = std::make_unique<Dispatcher>(runtime_);
    for (Shared shared : {Shared::Core, Shared::Agent}) {
      dispatcher->set_lookup(shared, [](const auto&, std::string_view) { return true; });
    }
    // The counters are shared with the coroutines and are read after the dispatcher and its
    // handler are gone, so neither may own them alone.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto cancelled = std::make_shared<std::atomic<int>>(0);
    dispatcher->set_handler(
        "get_snapshot", AsyncHandler([started, cancelled](Call&) {
          return [](std::shared_ptr<std::atomic<int>> started,
                    std::shared_ptr<std::atomic<int>> cancelled) -> boost::asio::awaitable<Outcome> {
            ++*started;
            // An hour is far longer than the test waits, so in practice only a cancellation ends
            // this timer.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::hours(1));
            try {
              co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (const boost::system::system_error&) {
              ++*cancelled;
              // Passed on after counting, so the command ends as cancelled and does not reach the
              // null answer below.
              throw;
            }
            co_return json(nullptr);
          }(started, cancelled);
        }));
    std::vector<std::shared_ptr<RecordingReply>> replies;
    for (int i = 0; i < 3; ++i) {
      replies.push_back(std::make_shared<RecordingReply>());
      ASSERT_TRUE(dispatcher->handle(
          app_, Invocation{"get_snapshot", std::make_shared<const json>(json::object()),
                           replies.back()}));
    }
    const auto until = [](auto done) {
      // Looks up to 500 times, 10 ms apart, so about 5 s at most. The last look after the loop
      // decides.
      for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    // All three must have started before the cancel: a task stopped before its first step would
    // not reach the catch block, and the count of cancelled ones would stay below 3.
    ASSERT_TRUE(until([&] { return started->load() == 3; }));
    EXPECT_EQ(dispatcher->running(), 3u);
    if (destroy) {
      dispatcher.reset();
    } else {
      dispatcher->cancel_all();
    }
    EXPECT_TRUE(until([&] { return cancelled->load() == 3; }));
    if (dispatcher) {
      // Can be asked only in the cancel_all round; in the other the dispatcher no longer exists.
      EXPECT_EQ(dispatcher->running(), 0u);
    }
    // A cancelled command is neither resolved nor rejected. answers() is used because wait() would
    // report the missing reply as a failure.
    for (const auto& reply : replies) EXPECT_EQ(reply->answers(), 0);
  }
}

}  // namespace
}  // namespace lib::commands
