// The agent's chat, plan, limits and reset commands and the maker risk save and resume, through
// the dispatcher: a core signed in over the core's fakes and the agent control with its real
// workflow bound to the account in a temporary folder.

#include "lib/commands/agent_chat_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "core/support/fakes.hpp"
#include "lib/commands/agent_commands.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/commands/maker_risk_commands.hpp"
#include "maker_risk/policy.hpp"
#include "platform/shell/app.hpp"
#include "support/promised_reply.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"

namespace lib::commands::agent_chat_commands_test {
namespace {

using namespace std::chrono_literals;
using agent::detection::AuthStatus;
using agent::detection::CliKind;
using nlohmann::json;

// Compared word for word with the reply in the update rows of the refusal table, so a change to
// the command's wording has to be made here too.
constexpr std::string_view kUpdate =
    "App update in progress. Quit and reopen the app before starting the maker.";

// A core signed in to "acct-1" and the agent control whose workflow is bound to it, in a fresh
// folder; an agent program is selected, so a chat turn can be opened.
struct ChatBench : core_test::CoreFakes {
  // Sign-in runs on the core directly, before it is wrapped in LockedCore, because nothing else
  // can reach it yet. From then on sign_out() and stop() take its mutex. The checks are EXPECT
  // because gtest's ASSERT macros return from the function, which a constructor doesn't allow; a
  // failed sign-in is therefore recorded and construction goes on.
  ChatBench() {
    char pattern[] = "/tmp/agent-chat-commands-XXXXXX";
    // mkdtemp replaces the X's in place, hence a writable array instead of a string literal. A
    // directory per bench keeps the saved workflow and configuration of one case out of the next.
    folder = ::mkdtemp(pattern);
    auto made = core_on(clock);
    EXPECT_TRUE(made->begin_sign_in());
    EXPECT_TRUE(runtime.block_on(made->finish_sign_in(core_test::key("key-1", "acct-1"))));
    shared = std::make_shared<core::LockedCore>(std::move(made));
    control->set_configuration(agent::configuration::Store::load(folder / "agent-configuration.json"));
    {
      // The workflow is touched only under workflow_mutex. The inner block limits the lock to
      // configure() and releases it before bind_workflow.
      const std::lock_guard lock(control->workflow_mutex());
      control->workflow().configure(folder / "agent-workflows" / "real");
    }
    // The same account as the key signed in above. Rows that want an account mismatch send
    // "acct-2".
    control->bind_workflow("acct-1");
    // /bin/true is a real program that exits at once with success, so the CLI can be marked found,
    // signed in and verified without an agent installed.
    auto cli = agent::detection::DetectedCli::initial(CliKind::codex, std::filesystem::path("/bin/true"));
    cli.found = true;
    cli.version = "codex-cli 0.164.0";
    cli.set_status(AuthStatus::signedIn);
    cli.test_verified = true;
    control->change([&](agent::Settings& settings) {
      settings.enabled = true;
      settings.cli = cli;
    });
    register_core_commands(dispatcher);
    register_agent_commands(dispatcher);
    register_agent_chat_commands(dispatcher);
    register_maker_risk_commands(dispatcher);
    // A command is handed the app, not the bench, so the core and the control are placed in the
    // app's state. The bench keeps shared pointers to the same objects and can therefore inspect
    // what a command changed.
    app.state().manage(shared);
    app.state().manage(control);
  }
  ~ChatBench() {
    // Commands still in flight are cancelled before their folder is removed. The members, among
    // them the runtime, are destroyed only after this body.
    dispatcher.cancel_all();
    std::filesystem::remove_all(folder);
  }

  // Sends one command through the dispatcher and blocks until its reply. The first value tells
  // whether the command resolved; the second is the result, or the refusal sentence when it did
  // not.
  std::pair<bool, json> invoke(std::string_view name, json args = json::object()) {
    auto reply = std::make_shared<test_support::PromisedReply>();
    auto answer = reply->answer();
    EXPECT_TRUE(dispatcher.handle(
        app, {std::string(name), std::make_shared<const json>(std::move(args)), reply}));
    // The limit is real time, not the manual clock, so a command that never answers fails the test
    // instead of hanging it.
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      // On a timeout `false` alone would look like a refusal. The null value, which equals no
      // sentence, and the recorded failure tell the two apart.
      return {false, nullptr};
    }
    return answer.get();
  }

  // Returns a copy taken under the lock, so it can be read freely afterwards. revision() and
  // active_chat() go through here and take the mutex themselves; don't call them while holding it.
  json workflow() {
    const std::lock_guard lock(control->workflow_mutex());
    return control->workflow().snapshot();
  }
  std::uint64_t revision() { return workflow().at("revision").get<std::uint64_t>(); }
  std::uint64_t active_chat() { return workflow().at("conversationId").get<std::uint64_t>(); }

  // A strategy run admitted under the current settings, as the scheduler starts one.
  agent::run_scope::RunScope strategy_run() {
    // The run is admitted for the generation read at this moment. Tests keep the returned scope
    // and ask is_active() after a command to learn whether that command revoked it.
    auto scope = control->start_run(control->current_settings().generation);
    EXPECT_TRUE(scope.has_value());
    return *scope;
  }

  void sign_out() {
    // The core is passed as an argument, not captured: arguments are copied into the coroutine's
    // frame, while captures stay in the lambda object. block_on waits for the end, so the raw
    // pointer stays valid through the bench's own shared_ptr.
    runtime.block_on([](core::LockedCore* locked) -> boost::asio::awaitable<void> {
      // The guard lives until the coroutine ends, so the lock is held across the whole awaited
      // sign-out.
      auto guard = co_await locked->mutex.lock();
      (void)co_await locked->core->sign_out();
    }(shared.get()));
  }
  // Stops the core under its lock, without a sign-out. The four commands that start or apply agent
  // work are expected to refuse this state with the same sentence as a signed-out one.
  void stop() {
    runtime.block_on([](core::LockedCore* locked) -> boost::asio::awaitable<void> {
      auto guard = co_await locked->mutex.lock();
      (void)co_await locked->core->stop();
    }(shared.get()));
  }

  // Members are destroyed in reverse order, so the order here matters: the dispatcher goes before
  // the runtime it was built on, and the core before the clock it was made with.
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  std::filesystem::path folder;
  std::shared_ptr<core::LockedCore> shared;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  Dispatcher dispatcher{runtime};
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
};

// A selection with only default choices. It is refused while the agent is unconfigured and
// accepted once a configuration with the codex default has been saved.
json codex_selection() {
  return {{"kind", "codex"}, {"accountId", "default"}, {"model", "default"}, {"effort", "default"}};
}

// nlohmann reads {"BTC"} as a one-element array, but {{"BTC", 5}} as an object, because its single
// element is a pair that starts with a string. Tests derive invalid limits from this by changing
// one value: a size of 0, or the asset "btc" in lower case.
json valid_limits() {
  return {{"allowedAssetMode", "selected"}, {"allowedAssets", {"BTC"}}, {"maxSizes", {{"BTC", 5}}}};
}

// Every refusal of the chat, plan, limits and reset commands and of the maker risk save and
// resume, each on a fresh bench; the workflow's revision stays where it was.
TEST(AgentChatCommandRefusals, EachCommandRefusesWithItsSentence) {
  // One row of the table. `arrange` is a function because conversation ids and revisions exist
  // only once the row's bench has been built.
  struct Case {
    std::string name;
    std::string command;
    std::function<json(ChatBench&)> arrange;  // the arguments, after arranging the bench
    std::string sentence;
  };
  // ASSERT_TRUE works here because the lambda returns void, but it leaves only the lambda: after a
  // failure the row still runs and fails on its sentence as well.
  const auto update = [](ChatBench& b) { ASSERT_TRUE(b.shared->core->begin_update_installation()); };
  const auto chat = [](ChatBench& b) { return json{{"conversationId", b.active_chat()}}; };
  // A request that fits the bench: default policy, current revision, signed-in account. Rows below
  // copy it and change one field, so the refusal can be traced to that field.
  const auto risk = [](ChatBench& b) {
    return json{{"policy", util::json::to_value(maker_risk::Policy{})},
                {"revision", b.revision()},
                {"accountId", "acct-1"}};
  };
  const auto pauses = [](ChatBench& b) {
    return json{{"accountId", "acct-1"}, {"revision", b.revision()}};
  };
  const auto selection = [](ChatBench& b) {
    return json{{"conversationId", b.active_chat()}, {"selection", codex_selection()}};
  };
  const json text{{"text", "hello"}};
  const json turn{{"turnId", 1}};
  const json limits{{"limits", valid_limits()}};
  const std::string chats = "Sign in before changing chats";
  const std::string paused = "Agent is paused or signed out";
  std::vector<Case> cases;
  // The update check, first in all but set_agent_chat_selection.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::function<json(ChatBench&)>>>{
           {"run_agent_now", [](ChatBench&) { return json::object(); }},
           {"send_agent_chat", [&](ChatBench&) { return text; }},
           {"preview_agent_plan", [&](ChatBench&) { return text; }},
           {"apply_agent_plan", [&](ChatBench&) { return turn; }},
           {"new_agent_chat", [](ChatBench&) { return json::object(); }},
           {"switch_agent_chat", chat},
           {"close_agent_chat", [&](ChatBench& b) { auto a = chat(b); a["confirmed"] = true; return a; }},
           {"rename_agent_chat", [&](ChatBench& b) { auto a = chat(b); a["title"] = "x"; return a; }},
           {"save_agent_limits", [&](ChatBench&) { return limits; }},
           {"reset_agent_workflow", [](ChatBench&) { return json::object(); }},
           {"save_maker_risk", risk},
           {"resume_maker_risk", pauses},
       }) {
    // `update` and `args` are captured by copy because the case runs in the last loop, when the
    // temporary vector that `args` refers into is gone. The update begins before the arguments are
    // built.
    cases.push_back({command + ", update", command,
                     [update, args](ChatBench& b) { update(b); return args(b); }, std::string(kUpdate)});
  }
  // The sign-in checks.
  const auto signed_out = [](ChatBench& b) { b.sign_out(); };
  const auto stopped = [](ChatBench& b) { b.stop(); };
  // The sentence varies by command, so it is part of the row. resume_maker_risk reports a changed
  // account instead of asking for a sign-in.
  const std::vector<std::tuple<std::string, std::function<json(ChatBench&)>, std::string>> sign_in_rows{
      {"set_agent_chat_selection", selection, chats},
      {"new_agent_chat", [](ChatBench&) { return json::object(); }, chats},
      {"switch_agent_chat", chat, chats},
      {"close_agent_chat", [&](ChatBench& b) { auto a = chat(b); a["confirmed"] = true; return a; }, chats},
      {"rename_agent_chat", [&](ChatBench& b) { auto a = chat(b); a["title"] = "x"; return a; }, chats},
      {"save_agent_limits", [&](ChatBench&) { return limits; }, "Sign in before changing limits"},
      {"reset_agent_workflow", [](ChatBench&) { return json::object(); },
       "Sign in before resetting agent settings"},
      {"run_agent_now", [](ChatBench&) { return json::object(); }, paused},
      {"send_agent_chat", [&](ChatBench&) { return text; }, paused},
      {"preview_agent_plan", [&](ChatBench&) { return text; }, paused},
      {"apply_agent_plan", [&](ChatBench&) { return turn; }, paused},
      {"save_maker_risk", risk, "Sign in before changing maker risk limits"},
      {"resume_maker_risk", pauses, "Account changed. Review risk pauses again."},
  };
  for (const auto& [command, args, sentence] : sign_in_rows) {
    // The arguments are built before the sign-out, so that conversationId and revision come from
    // the workflow of the account that is still signed in.
    cases.push_back({command + ", signed out", command,
                     [signed_out, args](ChatBench& b) { auto a = args(b); signed_out(b); return a; },
                     sentence});
  }
  for (const std::string command : {"run_agent_now", "send_agent_chat", "preview_agent_plan", "apply_agent_plan"}) {
    const auto args = [command, text, turn](ChatBench&) {
      // apply_agent_plan gets {"turnId": 1}, run_agent_now an empty object, and the two text
      // commands {"text": "hello"}.
      return command == "apply_agent_plan" ? turn : command == "run_agent_now" ? json::object() : text;
    };
    cases.push_back({command + ", stopped", command,
                     [stopped, args](ChatBench& b) { stopped(b); return args(b); }, paused});
  }
  // The rest, in the order of the commands.
  cases.push_back({"selection while testing", "set_agent_chat_selection",
                   [selection](ChatBench& b) {
                     // The agent is also unconfigured on this bench, so the expected sentence
                     // shows that a running operation is checked before the configuration.
                     b.control->change([](agent::Settings& s) { s.testing = true; });
                     return selection(b);
                   },
                   "Wait for the active agent operation"});
  // Nothing has been saved to the configuration store in the fresh folder, so the otherwise valid
  // selection is refused.
  cases.push_back({"selection of an unconfigured agent", "set_agent_chat_selection", selection,
                   "Configure this agent in Settings first"});
  // This bench is unconfigured too, yet the sentence is about the model: the listing is checked
  // before the configuration.
  cases.push_back({"selection with an unlisted model", "set_agent_chat_selection",
                   [](ChatBench& b) {
                     json s = codex_selection();
                     s["model"] = "no-such-model";
                     return json{{"conversationId", b.active_chat()}, {"selection", s}};
                   },
                   "Choose a listed model and effort for this agent"});
  // The core is signed in and running, so the command gets past the pause check and stops at the
  // mandate that a fresh workflow lacks.
  cases.push_back({"a run without a mandate", "run_agent_now",
                   [](ChatBench&) { return json::object(); },
                   "Preview and apply a mandate before a live run"});
  cases.push_back({"a chat while a run is active", "send_agent_chat",
                   [text](ChatBench& b) {
                     // Occupies the run directly through the control, so the message sent by the
                     // command is the second one.
                     EXPECT_TRUE(b.control->request_turn("first", false));
                     return text;
                   },
                   "An agent run is already active"});
  cases.push_back({"closing a running chat unconfirmed", "close_agent_chat",
                   [](ChatBench& b) {
                     // The running turn is what makes confirmation necessary. An idle chat closes
                     // with confirmed set to false, as the test of opening and closing chats
                     // shows.
                     EXPECT_TRUE(b.control->request_turn("first", false));
                     return json{{"conversationId", b.active_chat()}, {"confirmed", false}};
                   },
                   "Confirm closing this chat: it has an unapplied preview or a run in progress."});
  // A fresh workflow holds a single chat, and 99 isn't its id.
  cases.push_back({"switching to no chat", "switch_agent_chat",
                   [](ChatBench&) { return json{{"conversationId", 99}}; }, "Chat unavailable"});
  cases.push_back({"invalid limits", "save_agent_limits",
                   [](ChatBench&) {
                     json bad = valid_limits();
                     // Only the size changes, from 5 to 0; the asset stays a permitted one, so the
                     // zero alone causes the refusal.
                     bad["maxSizes"]["BTC"] = 0;
                     return json{{"limits", bad}};
                   },
                   agent::workflow::kInvalidLimits});
  cases.push_back({"risk for another account", "save_maker_risk",
                   [risk](ChatBench& b) { auto a = risk(b); a["accountId"] = "acct-2"; return a; },
                   "Account changed. Review maker risk limits again."});
  cases.push_back({"risk monitoring without support", "save_maker_risk",
                   [risk](ChatBench& b) { auto a = risk(b); a["policy"]["enabled"] = true; return a; },
                   "Monitoring is unavailable for this connection. You can save limits while "
                   "monitoring is off."});
  cases.push_back({"resume for another account", "resume_maker_risk",
                   [pauses](ChatBench& b) { auto a = pauses(b); a["accountId"] = "acct-2"; return a; },
                   "Account changed. Review risk pauses again."});
  // With the workflow at revision 7, for example, this sends 8. A number ahead of the current one
  // is refused as well, so the check is for equality and not just for an older value.
  cases.push_back({"resume at another revision", "resume_maker_risk",
                   [pauses](ChatBench& b) { auto a = pauses(b); a["revision"] = b.revision() + 1; return a; },
                   "Settings changed. Review risk pauses again."});
  cases.push_back({"resume under a workflow error", "resume_maker_risk",
                   [pauses](ChatBench& b) {
                     // The revision is read from the workflow already locked here; b.revision()
                     // would lock the same mutex again. Account and revision both match, so the
                     // error alone causes the refusal. The lock ends with the lambda, before the
                     // loop takes its snapshot.
                     const std::lock_guard lock(b.control->workflow_mutex());
                     b.control->workflow().set_error("Saved agent settings couldn't be read. Reset to start fresh.");
                     return json{{"accountId", "acct-1"}, {"revision", b.control->workflow().saved().revision}};
                   },
                   "Settings changed. Review risk pauses again."});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, so an update, sign-out or open turn from one row can't decide the
    // answer of the next.
    ChatBench bench;
    const json args = c.arrange(bench);
    // Taken after arrange(), so changes made while preparing the bench don't count; the comparison
    // below covers only what the refused command did.
    const json before = bench.workflow();
    const auto [resolved, value] = bench.invoke(c.command, args);
    EXPECT_FALSE(resolved);
    EXPECT_EQ(value, c.sentence);
    const json after = bench.workflow();
    EXPECT_EQ(after.at("revision"), before.at("revision"));
    EXPECT_EQ(after.at("conversations").size(), before.at("conversations").size());
  }
}

// gtest builds a new fixture for each test, so each one starts with its own folder, a signed-in
// core and a single chat.
class AgentChatCommands : public ::testing::Test, public ChatBench {};

// Pins the order of steps in a save: the policy is validated, then the strategy run is revoked,
// then the revision is compared. A stale save thus changes no settings but still ends the run,
// while an invalid policy leaves the run alone.
TEST_F(AgentChatCommands, AStaleMakerRiskSaveIsRefusedAfterTheStrategyRunWasRevoked) {
  const auto run = strategy_run();
  const std::uint64_t at = revision();
  const auto [stale, sentence] = invoke("save_maker_risk", {{"policy", util::json::to_value(maker_risk::Policy{})},
                                                            {"revision", at + 1},
                                                            {"accountId", "acct-1"}});
  EXPECT_FALSE(stale);
  EXPECT_EQ(sentence, "Settings changed. Review maker risk limits again before saving.");
  EXPECT_FALSE(run.is_active());
  EXPECT_EQ(revision(), at);

  maker_risk::Policy policy;
  policy.total_vega01_usd = 250;
  const auto [saved, snapshot] = invoke("save_maker_risk", {{"policy", util::json::to_value(policy)},
                                                            {"revision", at},
                                                            {"accountId", "acct-1"}});
  ASSERT_TRUE(saved) << snapshot;
  // The accepted save advances the revision by exactly one; the refused one before it didn't move
  // it.
  EXPECT_EQ(snapshot.at("workflow").at("revision"), at + 1);
  EXPECT_EQ(snapshot.at("workflow").at("makerRisk"), util::json::to_value(policy));
  // A policy that fails validation is refused before anything is revoked.
  const auto next = strategy_run();
  maker_risk::Policy invalid;
  // The request below carries at + 1, which is current since the save above, so the negative total
  // is the only thing wrong with it.
  invalid.total_vega01_usd = -1;
  const auto [refused, reason] = invoke("save_maker_risk", {{"policy", util::json::to_value(invalid)},
                                                            {"revision", at + 1},
                                                            {"accountId", "acct-1"}});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(next.is_active()) << reason;
}

TEST_F(AgentChatCommands, ResumingMakerRiskRevokesTheRunAndAsksTheExchange) {
  const auto run = strategy_run();
  const auto [resumed, value] = invoke("resume_maker_risk", {{"accountId", "acct-1"}, {"revision", revision()}});
  ASSERT_TRUE(resumed) << value;
  // Success is answered with null here, not with a snapshot as the save commands do.
  EXPECT_TRUE(value.is_null());
  EXPECT_FALSE(run.is_active());
}

// The recommendation keeps the floor the user saved for an asset it covers.
TEST_F(AgentChatCommands, RecommendedLimitsKeepTheSavedFloorOfAnAsset) {
  // Gives the recommendation a market to work from: a catalog with BTC, an account balance, one
  // sheet and a server clock.
  exchange->change([](exchange::ExchangeSnapshot& market) {
    market.catalog_assets = std::vector<assets::AssetInfo>{{"BTC", "USDT", std::nullopt}};
    market.account = exchange::Account{"1000.000000", "0.000000", "0", "0", std::nullopt};
    exchange::Sheet row;
    row.symbol = "BTC";
    row.vol = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    row.edge = 0.01;
    row.size = 3;
    market.sheets = {row};
    market.server_clock = exchange::ServerClock{1'700'000'000'000, std::chrono::steady_clock::now()};
  });
  const auto [first, recommended] = invoke("recommend_maker_risk");
  ASSERT_TRUE(first) << recommended;
  // value() with a null default accepts both a missing floorVol and one that is explicitly null,
  // so either form counts as no floor.
  EXPECT_TRUE(recommended.at("assets").at("BTC").value("floorVol", json()).is_null());
  json floored = recommended;
  // Six entries, as many as the sheet's vols, and at 0.4 below its 0.5.
  floored["assets"]["BTC"]["floorVol"] = {0.4, 0.4, 0.4, 0.4, 0.4, 0.4};
  const auto [saved, snapshot] =
      invoke("save_maker_risk", {{"policy", floored}, {"revision", revision()}, {"accountId", "acct-1"}});
  ASSERT_TRUE(saved) << snapshot;
  // The market hasn't changed since the first call, which gave no floor, so a floor in this answer
  // can only come from the saved policy.
  const auto [again, kept] = invoke("recommend_maker_risk");
  ASSERT_TRUE(again) << kept;
  EXPECT_EQ(kept.at("assets").at("BTC").at("floorVol"), floored["assets"]["BTC"]["floorVol"]);
}

TEST_F(AgentChatCommands, ChatsAreOpenedSwitchedRenamedAndClosed) {
  const std::uint64_t first = active_chat();
  const auto [opened, snapshot] = invoke("new_agent_chat");
  ASSERT_TRUE(opened) << snapshot;
  const std::uint64_t second = snapshot.at("workflow").at("conversationId").get<std::uint64_t>();
  EXPECT_NE(second, first);
  EXPECT_EQ(snapshot.at("workflow").at("conversations").size(), 2u);
  ASSERT_TRUE(invoke("switch_agent_chat", {{"conversationId", first}}).first);
  EXPECT_EQ(active_chat(), first);
  // The title loses its outer spaces and each inner run of spaces shrinks to one: "  Rates   desk
  // " becomes "Rates desk".
  const auto [renamed, after] = invoke("rename_agent_chat", {{"conversationId", first}, {"title", "  Rates   desk "}});
  ASSERT_TRUE(renamed) << after;
  EXPECT_EQ(after.at("workflow").at("conversations").at(0).at("title"), "Rates desk");
  // The chat being closed is the active one, after the switch above. It has no preview or run, so
  // it closes unconfirmed, and the remaining chat becomes active.
  const auto [closed, last] = invoke("close_agent_chat", {{"conversationId", first}, {"confirmed", false}});
  ASSERT_TRUE(closed) << last;
  EXPECT_EQ(last.at("workflow").at("conversations").size(), 1u);
  EXPECT_EQ(last.at("workflow").at("conversationId"), second);
}

TEST_F(AgentChatCommands, ClosingTheChatOfARunningTurnStopsTheRunFirst) {
  // Two things are in flight: a strategy run and a chat turn. Closing the turn's chat with
  // confirmation has to end the strategy run as well.
  const auto run = strategy_run();
  ASSERT_TRUE(control->request_turn("hello", false));
  const std::uint64_t chat = active_chat();
  EXPECT_EQ(workflow().at("runningConversationId"), chat);
  const auto [closed, snapshot] = invoke("close_agent_chat", {{"conversationId", chat}, {"confirmed", true}});
  ASSERT_TRUE(closed) << snapshot;
  EXPECT_FALSE(run.is_active());
  // This was the only chat, so a different id here means that closing the last one leaves a new
  // chat in its place.
  EXPECT_NE(snapshot.at("workflow").at("conversationId"), chat);
  EXPECT_TRUE(snapshot.at("workflow").at("runningConversationId").is_null());
}

TEST_F(AgentChatCommands, AChatMessageOpensAReplyingTurnAndReservesTheRun) {
  const auto [sent, snapshot] = invoke("send_agent_chat", {{"text", "What is the BTC sheet doing?"}});
  ASSERT_TRUE(sent) << snapshot;
  EXPECT_TRUE(snapshot.at("running"));
  ASSERT_EQ(snapshot.at("workflow").at("turns").size(), 1u);
  // The command answers as soon as the turn is open and doesn't wait for the agent's reply, so the
  // snapshot shows it still replying.
  EXPECT_EQ(snapshot.at("workflow").at("turns").at(0).at("state"), "replying");
}

TEST_F(AgentChatCommands, TheChatSelectionOfAConfiguredAgentNeedsNoRegisteredAccount) {
  // Saves the codex default, the step that the unconfigured row of the refusal table leaves out.
  // No account is registered, and the selection's "default" accountId is still accepted.
  control->with_configuration([](agent::configuration::Store& store) {
    agent::configuration::Configuration configured;
    configured.agents.push_back(agent::configuration::Selection::cli_default(CliKind::codex));
    configured.default_agent = CliKind::codex;
    ASSERT_TRUE(store.save(configured));
  });
  const auto run = strategy_run();
  const auto [set, snapshot] = invoke("set_agent_chat_selection",
                                      {{"conversationId", active_chat()}, {"selection", codex_selection()}});
  ASSERT_TRUE(set) << snapshot;
  EXPECT_EQ(snapshot.at("workflow").at("conversations").at(0).at("selection").at("kind"), "codex");
  EXPECT_FALSE(run.is_active());
}

TEST_F(AgentChatCommands, SavedLimitsBecomeTheAgentsAndTheExchangesQuoteAssets) {
  // The catalog offers ETH as well, so finding only BTC afterwards shows that the limits narrowed
  // the list.
  control->update_catalog(std::vector<std::string>{"BTC", "ETH"});
  const auto run = strategy_run();
  const auto [saved, snapshot] = invoke("save_agent_limits", {{"limits", valid_limits()}});
  ASSERT_TRUE(saved) << snapshot;
  EXPECT_FALSE(run.is_active());
  EXPECT_EQ(snapshot.at("workflow").at("limits").at("allowedAssets"), json({"BTC"}));
  // The saved assets must agree in three places: the workflow's limits, the agent's settings and
  // the core's quote assets.
  EXPECT_EQ(control->current_settings().assets, std::vector<std::string>{"BTC"});
  EXPECT_EQ(shared->core->quote_assets(), std::vector<std::string>{"BTC"});
}

// Limits are validated before anything is revoked, so a refused save doesn't interrupt the
// strategy run; the accepted save in the test above does.
TEST_F(AgentChatCommands, InvalidLimitsLeaveTheRunGoing) {
  const auto run = strategy_run();
  json bad = valid_limits();
  bad["allowedAssets"] = {"btc"};
  const auto [saved, sentence] = invoke("save_agent_limits", {{"limits", bad}});
  EXPECT_FALSE(saved);
  EXPECT_EQ(sentence, agent::workflow::kInvalidLimits);
  EXPECT_TRUE(run.is_active());
}

TEST_F(AgentChatCommands, AResetLeavesOneChatNoMandateAndNoQuoteAssets) {
  // Limits and a second chat come first, so that the reset has assets and a conversation to clear.
  ASSERT_TRUE(invoke("save_agent_limits", {{"limits", valid_limits()}}).first);
  ASSERT_TRUE(invoke("new_agent_chat").first);
  const auto [reset, snapshot] = invoke("reset_agent_workflow");
  ASSERT_TRUE(reset) << snapshot;
  EXPECT_EQ(snapshot.at("workflow").at("conversations").size(), 1u);
  EXPECT_TRUE(snapshot.at("workflow").at("mandate").is_null());
  EXPECT_TRUE(control->current_settings().assets.empty());
  EXPECT_TRUE(shared->core->quote_assets().empty());
  // A separate read must return the same workflow as the reset's own reply, which shows that the
  // reply reflects the state the control now holds.
  EXPECT_EQ(invoke("get_agent").second.at("workflow"), snapshot.at("workflow"));
}

}  // namespace
}  // namespace lib::commands::agent_chat_commands_test
