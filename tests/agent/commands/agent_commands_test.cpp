// The agent commands of configuration, accounts and setup, through the dispatcher where the
// command layer matters: a real agent control with its configuration store and account registry
// in a temporary folder, a core signed in over the core's fakes, and the fake agent programs.

#include "lib/commands/agent_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/support/agent_support.hpp"
#include "core/support/fakes.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "support/promised_reply.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace lib::commands::agent_commands_test {
namespace {

using namespace std::chrono_literals;
using agent::detection::AuthStatus;
using agent::detection::CliKind;
using agent::detection::DetectedCli;
using nlohmann::json;

// The update cases in the refusal table compare the command's whole answer with this text, so a
// change of one character in the command's sentence fails them.
constexpr std::string_view kUpdate =
    "App update in progress. Quit and reopen the app before starting the maker.";

// Builds a detection result by hand, so no test depends on what is installed on the machine. With
// the default arguments the program is found but signed out and untested, which `configure_agent`
// refuses; tests that connect pass `AuthStatus::signedIn, true`.
DetectedCli program(CliKind kind, AuthStatus status = AuthStatus::signedOut, bool verified = false) {
  DetectedCli cli =
      DetectedCli::initial(kind, agent_test::fake(kind == CliKind::codex ? "codex" : "claude"));
  cli.found = true;
  cli.version = kind == CliKind::codex ? "codex-cli 0.164.0" : "2.1.322";
  cli.auth_method = agent::detection::AuthMethod::subscription;
  cli.set_status(status);
  cli.test_verified = verified;
  return cli;
}

// The stream is a temporary, so the file is written and closed before its mode changes.
// `permissions` replaces the whole mode here, leaving owner read and write and removing group and
// other access.
void write_private(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

// A signed-in core, the agent control with its stores in a temporary folder and the installed
// fake Codex, both registered for the dispatcher as the set-up step registers them.
struct Bench : core_test::CoreFakes {
  // The log path goes into the environment first because a fake program inherits the environment
  // it is started with. Both the core and the control are complete before `manage` hands them to
  // the application state, where commands look for them.
  Bench() {
    ::setenv("FAKE_AGENT_LOG", log.path().c_str(), 1);
    // The local pointer is moved into `shared` once sign-in is finished, so from then on tests
    // reach the core through `shared->core`.
    auto core = core_on(clock);
    EXPECT_TRUE(core->begin_sign_in());
    EXPECT_TRUE(runtime.block_on(core->finish_sign_in(core_test::key("key-1", "acct-1"))));
    shared = std::make_shared<core::LockedCore>(std::move(core));
    // Both stores load from paths in this bench's own temporary folder, where nothing has been
    // written yet, so a bench begins without saved selections or added accounts.
    control->set_configuration(
        agent::configuration::Store::load(data.path() / "agent-configuration.json"));
    control->set_accounts(agent::accounts::Registry::load(data.path() / "agent-accounts"));
    // Only codex is reported as detected. The cases expecting "CLI not installed" rely on this by
    // asking for claude.
    control->update_detection_mode({program(CliKind::codex)}, false);
    register_core_commands(dispatcher);
    register_agent_commands(dispatcher);
    app.state().manage(shared);
    app.state().manage(control);
  }
  // Releases the permit and cancels running commands while the runtime, control and application
  // are still alive, since members are destroyed only after this body. The environment is shared
  // by the whole process, so a scenario left set would steer the fake programs of the next test.
  ~Bench() {
    permit.reset();
    dispatcher.cancel_all();
    for (const char* name : {"FAKE_AGENT_LOG", "FAKE_AGENT_SCENARIO"}) ::unsetenv(name);
  }

  // Starts `name` with `args`; its answer {resolved, value} arrives through the future.
  std::future<std::pair<bool, json>> start(std::string_view name, json args = json::object()) {
    // The reply is shared with the dispatcher, so it outlives this function when the command
    // answers later. The returned future lets a test keep one command pending while it invokes
    // others, as the hanging sign-in test does.
    auto reply = std::make_shared<test_support::PromisedReply>();
    auto answer = reply->answer();
    EXPECT_TRUE(dispatcher.handle(
        app, {std::string(name), std::make_shared<const json>(std::move(args)), reply}));
    return answer;
  }
  // Blocks for at most ten real seconds. On a timeout it records a failure and returns `{false,
  // null}`, so a command that never answers fails its test instead of hanging the run.
  std::pair<bool, json> invoke(std::string_view name, json args = json::object()) {
    auto answer = start(name, std::move(args));
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      return {false, nullptr};
    }
    return answer.get();
  }

  // A registered additional Codex account; `signed_in` gives it a credential and a model catalog.
  std::string add_account(bool signed_in) {
    // Goes straight to the registry rather than through `add_agent_account`. An account can
    // therefore be created after a case has set the testing or running flag, which would make the
    // command refuse.
    auto added = control->with_accounts([](agent::accounts::Registry& registry) {
      return registry.add(CliKind::codex, "work", program(CliKind::codex));
    });
    EXPECT_TRUE(added.has_value());
    // An account's folder is named by its id under its kind. The removal test expects the same
    // path to be gone afterwards.
    const auto home = data.path() / "agent-accounts" / "codex" / added->id;
    if (signed_in) {
      write_private(home / "auth.json", "{}");
      write_private(home / "models_cache.json", R"({"models":[{"slug":"gpt-6.2-sol"}]})");
    }
    return added->id;
  }
  // Marks setup as busy without starting a program. This is the same flag that appears as
  // `testing` in the agent snapshot.
  void set_testing(bool testing) {
    control->change([&](agent::Settings& settings) { settings.testing = testing; });
  }
  // Pretends that an agent run is in progress. The status is shared with the control, so it is
  // written under the control's own mutex.
  void set_running(bool running) {
    const std::lock_guard lock(control->status_mutex());
    control->status().interactive = running;
  }
  // The guard stays in the bench, so the permit remains taken until `permit` is reset, either by
  // the test or by the destructor.
  void take_permit() { permit = control->setup_permit().try_lock(); }
  // A fatal assertion returns from this helper only; the calling case carries on with its
  // arguments.
  void begin_update() { ASSERT_TRUE(shared->core->begin_update_installation()); }

  // Declaration order matters. The dispatcher is built from `runtime`, so `runtime` must come
  // before it, and `permit` comes last so that its guard is destroyed before the control whose
  // mutex it holds.
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  util_test::TempDir data, log;
  std::shared_ptr<core::LockedCore> shared;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  Dispatcher dispatcher{runtime};
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
  std::optional<util::async::AsyncMutex::Guard> permit;
};

// Every refusal of the configuration, account and setup commands, each on a fresh bench.
TEST(AgentCommandRefusals, EachCommandRefusesWithItsSentence) {
  // One row of the table: `name` appears in failure traces, and `sentence` must equal the refusal
  // exactly.
  struct Case {
    std::string name;
    std::string command;
    std::function<json(Bench&)> arrange;  // the arguments, after arranging the bench
    std::string sentence;
  };
  // These helpers register a real account on the case's bench, so the refusal comes from the state
  // being tested and not from an unknown id.
  const auto account = [](Bench& b) { return json{{"accountId", b.add_account(false)}}; };
  const auto labelled = [](Bench& b) {
    return json{{"accountId", b.add_account(false)}, {"label", "home"}};
  };
  const auto removal = [](Bench& b) {
    return json{{"accountId", b.add_account(false)}, {"confirmed", true}};
  };
  const json codex{{"kind", "codex"}};
  const json codex_account{{"kind", "codex"}, {"label", "home"}};
  // The extra braces matter to the JSON library. A list made up of name and value pairs becomes an
  // object, and one more pair of braces around it makes an array, so `agents` is an array holding
  // one object.
  const json default_configuration{
      {"configuration", {{"agents", {{{"kind", "codex"}, {"model", "default"}, {"effort", "default"}}}},
                         {"defaultAgent", "codex"}}}};
  const std::string busy = "Agent setup is already running";
  const std::string wait = "Wait for the active agent operation";
  // A case's name is more than a label. The loop expects the testing flag to be still set exactly
  // when the name ends in "testing", so a new case that calls `set_testing(true)` needs that
  // ending, and other cases must avoid it.
  const Case cases[] = {
      // Update being installed.
      {"account test, update", "test_agent_account",
       [&](Bench& b) { b.begin_update(); return account(b); }, std::string(kUpdate)},
      {"account terminal, update", "open_agent_account_terminal",
       [&](Bench& b) { b.begin_update(); return account(b); }, std::string(kUpdate)},
      {"configure, update", "configure_agent",
       [](Bench& b) { b.begin_update(); return json{{"kind", nullptr}, {"assets", json::array()}}; },
       std::string(kUpdate)},
      {"check, update", "test_agent", [&](Bench& b) { b.begin_update(); return codex; },
       std::string(kUpdate)},
      {"sign-in, update", "login_agent", [&](Bench& b) { b.begin_update(); return codex; },
       std::string(kUpdate)},
      {"terminal, update", "open_agent_terminal", [&](Bench& b) { b.begin_update(); return codex; },
       std::string(kUpdate)},
      // The setup permit taken by another operation.
      {"add, permit", "add_agent_account", [&](Bench& b) { b.take_permit(); return codex_account; },
       busy},
      {"rename, permit", "rename_agent_account",
       [&](Bench& b) { auto args = labelled(b); b.take_permit(); return args; }, busy},
      {"remove, permit", "remove_agent_account",
       [&](Bench& b) { auto args = removal(b); b.take_permit(); return args; }, busy},
      {"account test, permit", "test_agent_account",
       [&](Bench& b) { auto args = account(b); b.take_permit(); return args; }, busy},
      {"account terminal, permit", "open_agent_account_terminal",
       [&](Bench& b) { auto args = account(b); b.take_permit(); return args; }, busy},
      {"sign-in, permit", "login_agent", [&](Bench& b) { b.take_permit(); return codex; }, busy},
      // An agent run in progress or a sign-in or test running.
      {"save, testing", "save_agent_configuration",
       [&](Bench& b) { b.set_testing(true); return default_configuration; }, wait},
      {"save, running", "save_agent_configuration",
       [&](Bench& b) { b.set_running(true); return default_configuration; }, wait},
      {"add, testing", "add_agent_account", [&](Bench& b) { b.set_testing(true); return codex_account; },
       wait},
      {"add, running", "add_agent_account", [&](Bench& b) { b.set_running(true); return codex_account; },
       wait},
      {"rename, testing", "rename_agent_account",
       [&](Bench& b) { b.set_testing(true); return labelled(b); }, wait},
      {"remove, running", "remove_agent_account",
       [&](Bench& b) { b.set_running(true); return removal(b); }, wait},
      {"account terminal, testing", "open_agent_account_terminal",
       [&](Bench& b) { b.set_testing(true); return account(b); }, wait},
      {"account terminal, running", "open_agent_account_terminal",
       [&](Bench& b) { b.set_running(true); return account(b); }, wait},
      // Account selections.
      {"save, another kind's account", "save_agent_configuration",
       [](Bench& b) {
         // The account exists but was registered for codex, while the selection names claude, so
         // the lookup succeeds and the kind check is what refuses.
         return json{{"configuration",
                      {{"agents",
                        {{{"kind", "claude"}, {"accountId", b.add_account(false)}, {"model", "default"},
                          {"effort", "default"}}}},
                       {"defaultAgent", "claude"}}}};
       },
       "Account does not belong to this agent"},
      {"save, unregistered account", "save_agent_configuration",
       [](Bench&) {
         // The id is 32 letters `a` on a bench with no added accounts, so nothing in the registry
         // can match it.
         return json{{"configuration",
                      {{"agents",
                        {{{"kind", "codex"}, {"accountId", std::string(32, 'a')}, {"model", "default"},
                          {"effort", "default"}}}},
                       {"defaultAgent", "codex"}}}};
       },
       "Account unavailable"},
      // The account test.
      {"account test, running", "test_agent_account",
       [&](Bench& b) { b.set_running(true); return account(b); },
       "Wait for the current agent run before testing"},
      {"account test, no temporary folder", "test_agent_account",
       [&](Bench& b) {
         // `TMPDIR` is pointed at a regular file, so no folder can be created beneath it. The
         // bench's own folders already exist by then, and the loop restores the variable
         // afterwards.
         const auto file = b.data.path() / "not-a-folder";
         std::ofstream(file) << "x";
         ::setenv("TMPDIR", file.c_str(), 1);
         return account(b);
       },
       "Could not prepare account test"},
      // Refusals of the registry, passed on.
      {"add, label", "add_agent_account", [](Bench&) { return json{{"kind", "codex"}, {"label", " "}}; },
       "Use an account label of 1 to 64 characters"},
      {"remove, unconfirmed", "remove_agent_account",
       [](Bench& b) { return json{{"accountId", b.add_account(false)}, {"confirmed", false}}; },
       "Confirm removing this account and its local CLI directory"},
      // Setup.
      {"sign-in, agent selected", "login_agent",
       [&](Bench& b) {
         // Puts a signed-in program straight into the settings as the selected one, without going
         // through `configure_agent` and its checks.
         b.control->change([](agent::Settings& s) { s.cli = program(CliKind::codex, AuthStatus::signedIn); });
         return codex;
       },
       "Disconnect the agent in this app before signing in"},
      {"sign-in, run in progress", "login_agent", [&](Bench& b) { b.set_running(true); return codex; },
       "Disconnect the agent in this app before signing in"},
      {"sign-in, not installed", "login_agent", [](Bench&) { return json{{"kind", "claude"}}; },
       "CLI not installed"},
      {"sign-in, browser flow failed", "login_agent",
       [&](Bench&) { ::setenv("FAKE_AGENT_SCENARIO", "login_fail", 1); return codex; },
       "Browser sign-in did not complete. Use Open Terminal, then Check again."},
      {"terminal, not installed", "open_agent_terminal", [](Bench&) { return json{{"kind", "claude"}}; },
       "CLI not installed"},
      {"terminal, testing", "open_agent_terminal", [&](Bench& b) { b.set_testing(true); return codex; },
       "Wait for agent setup to finish"},
      {"terminal, running", "open_agent_terminal", [&](Bench& b) { b.set_running(true); return codex; },
       "Wait for agent setup to finish"},
      {"configure, malformed asset", "configure_agent",
       [](Bench&) { return json{{"kind", nullptr}, {"assets", {"btc"}}}; }, "Unknown quote asset"},
      {"configure, notice not accepted", "configure_agent",
       [](Bench& b) {
         // The program on this bench is untested as well, yet the expected sentence is about the
         // notice, which fixes the order of the two checks. The next case leaves the notice alone
         // and gets as far as the test check.
         b.control->set_notice_accepted(false);
         return json{{"kind", "codex"}, {"assets", {"BTC"}}};
       },
       "Accept the agent terms notice before connecting"},
      {"configure, untested program", "configure_agent",
       [](Bench&) { return json{{"kind", "codex"}, {"assets", {"BTC"}}}; },
       "Run Test before connecting this CLI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is copied because a later `setenv` may invalidate the pointer from `getenv`. An
    // empty copy stands for an unset variable and is restored by unsetting it.
    const std::string tmpdir = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    {
      // Each case gets a new bench, so no account, flag or permit carries over. The inner block
      // destroys it before `TMPDIR` is put back.
      Bench bench;
      const json args = c.arrange(bench);
      // Read after the case is arranged and before the command runs, so the comparison below
      // covers only what the refused command did.
      const auto before = bench.control->with_configuration(
          [](agent::configuration::Store& store) { return store.saved().configuration; });
      const auto [resolved, value] = bench.invoke(c.command, args);
      EXPECT_FALSE(resolved);
      EXPECT_EQ(value, c.sentence);
      EXPECT_EQ(bench.control->with_configuration(
                    [](agent::configuration::Store& store) { return store.saved().configuration; }),
                before);
      // The expected flag is derived from the case's name: "add, testing" expects true because the
      // case set it, while "add, running" expects false.
      if (c.command != "save_agent_configuration" && c.command != "login_agent") {
        // Nothing the refusal came after leaves a trace: no test or sign-in marked as running.
        EXPECT_EQ(bench.control->current_settings().testing, c.name.ends_with("testing"));
      }
      // Drops the guard of the permit cases first, otherwise the bench itself would make
      // `try_lock` fail. If it still fails, the refused command kept the permit. In the other
      // cases the reset does nothing.
      bench.permit.reset();
      EXPECT_TRUE(bench.control->setup_permit().try_lock().has_value()) << "the permit stayed taken";
    }
    // Done after every case, because the variable is process-wide and would otherwise reach the
    // later cases.
    if (tmpdir.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
    }
  }
}

// The account test's own refusal once the setup generation moved before it started.
TEST(AgentCommandRefusals, AnAccountTestCancelledBeforeItStartsIsRefused) {
  Bench bench;
  // The account has a credential and a model catalog, so the missing sign-in cannot be mistaken
  // for the reason of the refusal.
  const std::string id = bench.add_account(true);
  // The subscription is taken before `cancel_agent_setup` moves the generation, so the test is
  // started with one that is already out of date. Calling `test_account` directly lets this test
  // choose that moment. The manual clock is not advanced, so a time limit cannot be what ends it.
  auto generation = bench.control->subscribe_setup_generation();
  cancel_agent_setup(*bench.control);
  const auto tested = bench.runtime.block_on(
      agent::account_control::test_account(bench.control, id, generation, bench.clock));
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error(), "Account test cancelled");
  EXPECT_FALSE(bench.control->current_settings().testing);
}

// The test framework creates a new fixture object for each test, so each one has its own stores,
// core and clock.
class AgentCommands : public ::testing::Test, public Bench {};

TEST_F(AgentCommands, ConfigurationIsReadAndSavedWithTheProgramsOwnLoginWithoutTheRegistry) {
  // A registry that cannot be read is never consulted for the program's own login.
  std::filesystem::create_directories(data.path() / "broken");
  // A lone opening brace is incomplete JSON, so the registry file exists but cannot be parsed. The
  // `set_accounts` call then replaces the working registry of the bench.
  std::ofstream(data.path() / "broken" / "agent-accounts.json") << "{";
  control->set_accounts(agent::accounts::Registry::load(data.path() / "broken" / "agent-accounts"));
  // The account id "default" selects the program's own login. The same object is later compared
  // with the answer of `get_agent_configuration`, so it has to spell out each field.
  const json configuration{
      {"agents", {{{"kind", "codex"}, {"accountId", "default"}, {"model", "default"}, {"effort", "default"}}}},
      {"defaultAgent", "codex"}};
  const auto [saved, snapshot] = invoke("save_agent_configuration", {{"configuration", configuration}});
  ASSERT_TRUE(saved) << snapshot;
  EXPECT_EQ(snapshot.at("configuredAgent"), "codex");
  const auto [read, value] = invoke("get_agent_configuration");
  ASSERT_TRUE(read) << value;
  EXPECT_EQ(value, configuration);
  // A configuration that fails the store's own rule is refused unchanged.
  json twice = configuration;
  // The list now holds codex twice, which breaks the store's demand for distinct agents although
  // each entry is valid by itself.
  twice["agents"].push_back(configuration["agents"][0]);
  const auto [refused, sentence] = invoke("save_agent_configuration", {{"configuration", twice}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(sentence, "Choose distinct agents and a configured default");
  // A malformed argument fails in the transport.
  const auto [wrong, message] =
      invoke("save_agent_configuration", {{"configuration", {{"agents", "codex"}}}});
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(message.get<std::string>().starts_with("invalid args `configuration`")) << message;
}

TEST_F(AgentCommands, AccountsAreAddedRenamedAndRemovedWithTheirSavedVerificationForgotten) {
  // The spaces around the label are deliberate: " Work " must be stored as "Work".
  const auto [added, snapshot] = invoke("add_agent_account", {{"kind", "codex"}, {"label", " Work "}});
  ASSERT_TRUE(added) << snapshot;
  const auto accounts = control->with_accounts(
      [](agent::accounts::Registry& registry) { return registry.accounts(); });
  ASSERT_EQ(accounts.size(), 1u);
  const std::string id = accounts.front().id;
  EXPECT_EQ(accounts.front().label, "Work");
  const auto [renamed, after_rename] =
      invoke("rename_agent_account", {{"accountId", id}, {"label", "Home"}});
  ASSERT_TRUE(renamed) << after_rename;
  const auto [unknown, unavailable] =
      invoke("rename_agent_account", {{"accountId", std::string(32, 'f')}, {"label", "Home"}});
  EXPECT_FALSE(unknown);
  EXPECT_EQ(unavailable, "Account unavailable");

  // Writes a verification directly into the store, so the removal has something to forget without
  // running an account test.
  control->with_configuration([&](agent::configuration::Store& store) {
    store.remember_account(id, program(CliKind::codex, AuthStatus::signedIn, true), true);
  });
  const auto verified = [&] {
    // Counts the saved verifications of this account. It reads the store anew at each call, so the
    // same lambda serves before and after the removals.
    return control->with_configuration([&](agent::configuration::Store& store) {
      return std::ranges::count_if(store.saved().verified,
                                   [&](const auto& print) { return print.account_id == id; });
    });
  };
  ASSERT_EQ(verified(), 1);
  const auto [unconfirmed, refusal] =
      invoke("remove_agent_account", {{"accountId", id}, {"confirmed", false}});
  EXPECT_FALSE(unconfirmed);
  EXPECT_EQ(verified(), 1);  // a refused removal forgets nothing
  const auto [removed, after_removal] =
      invoke("remove_agent_account", {{"accountId", id}, {"confirmed", true}});
  ASSERT_TRUE(removed) << after_removal;
  EXPECT_EQ(verified(), 0);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "agent-accounts" / "codex" / id));
  const auto [defaults, refused_default] =
      invoke("remove_agent_account", {{"accountId", "default"}, {"confirmed", true}});
  EXPECT_FALSE(defaults);
  EXPECT_EQ(refused_default, "Account unavailable; the Default account cannot be removed");
}

TEST_F(AgentCommands, TheNoticeIsKeptInMemoryAndTheAnswerIsNull) {
  // Refusing comes first and accepting second, so both directions are seen to change the stored
  // value.
  const auto [answered, value] = invoke("acknowledge_agent_notice", {{"accepted", false}});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(value.is_null());
  EXPECT_FALSE(control->notice_accepted());
  invoke("acknowledge_agent_notice", {{"accepted", true}});
  EXPECT_TRUE(control->notice_accepted());
}

TEST_F(AgentCommands, ConfiguringConnectsTheTestedProgramAndNullDisconnects) {
  // Replaces the signed-out, untested program of the bench with one that is signed in and tested,
  // which `configure_agent` requires.
  control->update_detection_mode({program(CliKind::codex, AuthStatus::signedIn, true)}, false);
  const auto [connected, value] = invoke("configure_agent", {{"kind", "codex"}, {"assets", {"BTC", "ETH"}}});
  ASSERT_TRUE(connected) << value;
  EXPECT_TRUE(value.is_null());
  // A successful `configure_agent` answers null, so its effect is checked in three places: the
  // snapshot, the saved configuration and the core's quote assets.
  EXPECT_EQ(invoke("get_agent").second.at("selected"), "codex");
  EXPECT_EQ(get_agent_configuration_with(*control).default_agent, CliKind::codex);
  EXPECT_EQ(shared->core->quote_assets(), (std::vector<std::string>{"BTC", "ETH"}));

  // A null kind with no assets disconnects. It must clear the saved agents and default as well as
  // the current selection and the core's assets.
  const auto [disconnected, none] = invoke("configure_agent", {{"kind", nullptr}, {"assets", json::array()}});
  ASSERT_TRUE(disconnected) << none;
  const json snapshot = invoke("get_agent").second;
  EXPECT_TRUE(snapshot.at("selected").is_null());
  EXPECT_EQ(snapshot.at("configuration"), (json{{"agents", json::array()}, {"defaultAgent", nullptr}}));
  EXPECT_TRUE(shared->core->quote_assets().empty());
}

TEST_F(AgentCommands, TheExchangesRefusalOfTheQuoteAssetsKeepsTheSavedSelection) {
  control->update_detection_mode({program(CliKind::codex, AuthStatus::signedIn, true)}, false);
  // The catalog lists both assets, so BTC is a known quote asset and the refusal comes from the
  // failure set on the fake exchange below.
  exchange->change([](exchange::ExchangeSnapshot& market) {
    market.catalog_assets = std::vector<assets::AssetInfo>{{"BTC", "USDT", std::nullopt},
                                                            {"ETH", "USDT", std::nullopt}};
  });
  exchange->quote_assets_fail = "Exchange is disconnected";
  const auto [connected, sentence] = invoke("configure_agent", {{"kind", "codex"}, {"assets", {"BTC"}}});
  EXPECT_FALSE(connected);
  EXPECT_EQ(sentence, "Exchange is disconnected");
  // The command was refused, yet codex is the saved default. The selection is therefore stored
  // before the assets are refused, and the refusal does not undo it.
  EXPECT_EQ(get_agent_configuration_with(*control).default_agent, CliKind::codex);
}

// While a browser sign-in hangs, other setup operations are refused; cancelling ends it as
// cancelled and kills its process.
TEST_F(AgentCommands, CancellingAHangingSignInEndsItAndItsProcess) {
  ::setenv("FAKE_AGENT_SCENARIO", "hang", 1);
  // Uses `start` because this command stays pending; its answer is collected after the
  // cancellation.
  auto signing_in = start("login_agent", {{"kind", "codex"}});
  std::optional<pid_t> pid;
  // Polls for up to 1000 times 5 ms, about five seconds. Once a process id is visible the sign-in
  // has really started its program, so the refusals below cannot run ahead of it.
  for (int i = 0; i < 1000 && !pid; ++i) {
    pid = control->setup_groups()->current_pid();
    if (!pid) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pid.has_value());
  // Reading the snapshot is still possible during a sign-in. The commands that follow are refused,
  // each with the sentence of its own check.
  EXPECT_TRUE(invoke("get_agent").second.at("testing"));
  EXPECT_EQ(invoke("login_agent", {{"kind", "codex"}}).second, "Agent setup is already running");
  EXPECT_EQ(invoke("add_agent_account", {{"kind", "codex"}, {"label", "x"}}).second,
            "Agent setup is already running");
  EXPECT_EQ(invoke("test_agent", {{"kind", "codex"}}).second, "A CLI test is already running");
  EXPECT_EQ(invoke("save_agent_configuration",
                   {{"configuration", {{"agents", json::array()}, {"defaultAgent", nullptr}}}})
                .second,
            "Wait for the active agent operation");
  EXPECT_EQ(invoke("open_agent_terminal", {{"kind", "codex"}}).second, "Wait for agent setup to finish");

  // Two answers result from a cancellation: null for the cancel command itself, and a refusal for
  // the sign-in that was waiting.
  const auto [cancelled, nothing] = invoke("cancel_agent_setup");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(nothing.is_null());
  ASSERT_EQ(signing_in.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(signing_in.get(), (std::pair<bool, json>{false, "Sign-in cancelled"}));
  const json snapshot = invoke("get_agent").second;
  EXPECT_EQ(snapshot.at("setup"), (json{{"kind", "codex"}, {"stage", "failed"}}));
  EXPECT_FALSE(snapshot.at("testing"));
  // Uses the id saved earlier, to show that the process itself has ended and not merely that the
  // command has answered.
  EXPECT_TRUE(agent_test::ends(*pid));
  EXPECT_TRUE(control->setup_permit().try_lock().has_value());
}

// Drives one command on a single-threaded context, so that the test advances the manual clock
// only once the command waits on it.
class Driven {
 public:
  Driven(std::shared_ptr<agent::AgentControl> control,
         boost::asio::awaitable<util::Result<json>> task)
      : control_(std::move(control)),
        started_(context_, util_test::store(std::move(task), &result_)) {}

  // Runs the command until the setup process group holds its child, which it then waits for.
  std::optional<pid_t> child() {
    // Gives up after 2000 turns of 5 ms, about ten seconds, or as soon as the command finishes. An
    // empty result thus means that no child was seen.
    std::optional<pid_t> pid;
    for (int i = 0; i < 2000 && !pid && !result_; ++i) {
      context_.run_for(5ms);
      pid = control_->setup_groups()->current_pid();
    }
    return pid;
  }
  // Runs the command for a while (real time, `slice`), or to its end.
  const std::optional<util::Result<json>>& settle(std::chrono::milliseconds slice) {
    // The deadline uses the real steady clock, while the command's time limit runs on the manual
    // clock. An empty optional means the command is still waiting. The returned reference is valid
    // as long as this object lives.
    const auto until = std::chrono::steady_clock::now() + slice;
    while (!result_ && std::chrono::steady_clock::now() < until) context_.run_for(5ms);
    return result_;
  }

 private:
  std::shared_ptr<agent::AgentControl> control_;
  boost::asio::io_context context_;
  std::optional<util::Result<json>> result_;
  // Must stay the last member: it is built from the context and the address of `result_`, so both
  // have to exist before it and outlive it.
  util_test::Started started_;
};

TEST_F(AgentCommands, ASignInEndsAfterFiveMinutes) {
  ::setenv("FAKE_AGENT_SCENARIO", "hang", 1);
  // Calls the command's inner function instead of the dispatcher, so that the manual clock can be
  // passed in and the five minutes take no real time.
  Driven signing_in(control, login_agent_with(*shared, control, CliKind::codex, clock));
  const auto pid = signing_in.child();
  ASSERT_TRUE(pid.has_value());
  // At 299 seconds the sign-in must still be waiting; one more second makes 300, the five-minute
  // limit. Checking both sides catches a limit that is too short as well as one that is too long.
  clock.advance(299s);
  EXPECT_FALSE(signing_in.settle(100ms).has_value());
  clock.advance(1s);
  const auto& result = signing_in.settle(10s);
  // There are two layers to unwrap: the optional says that the command finished, and the result
  // inside it says whether it was refused.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "Sign-in timed out. Use Open Terminal, then Check again.");
  EXPECT_TRUE(agent_test::ends(*pid));
  EXPECT_FALSE(control->current_settings().testing);
}

TEST_F(AgentCommands, AnAccountTestEndsAfterThreeMinutesWithTheSnapshot) {
  const std::string id = add_account(true);
  ::setenv("FAKE_AGENT_SCENARIO", "hang", 1);
  Driven testing(control, test_agent_account_with(*shared, control, id, clock));
  const auto pid = testing.child();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(control->current_settings().testing);
  // The limit is pinned in the same way: still running at 179 seconds, ended at 180.
  clock.advance(179s);
  EXPECT_FALSE(testing.settle(100ms).has_value());
  clock.advance(1s);
  const auto& result = testing.settle(10s);
  ASSERT_TRUE(result.has_value());
  // Unlike a sign-in, an account test that times out still resolves. The timeout is reported as
  // the account's message in the snapshot, and the testing flag is cleared.
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_FALSE((*result)->at("testing"));
  // Without this flag the loop would pass unnoticed if the account were missing from the snapshot.
  bool seen = false;
  for (const auto& view : (*result)->at("agentAccounts")) {
    if (view.at("id") != id) continue;
    seen = true;
    EXPECT_EQ(view.at("message"), "Account test timed out");
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(agent_test::ends(*pid));
}

}  // namespace
}  // namespace lib::commands::agent_commands_test
