/*
 * Checks how an isolated command for the codex or claude program is put together, how the codex
 * model catalog is restricted, and how an additional account is kept apart from the default one.
 * Most tests build a command and compare its arguments, environment and files without starting
 * anything; the last one runs the fake codex to see what environment really reaches it. Catalog
 * and credential files are written to temporary directories with explicit modes, since the code
 * under test refuses some of them for their permissions. Where several refusals could apply, the
 * tests also fix which one is reported.
 */
#include "agent/runner/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/process/runner.hpp"
#include "agent/support/agent_support.hpp"
#include "agent/support/codex_features.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::configuration::Selection;
using agent::detection::CliKind;
using agent::detection::DetectedCli;
using agent::runner::isolated_account_command;
using agent::runner::ToolEndpoint;
using Strings = std::vector<std::string>;

// Sixty-four characters from the hexadecimal alphabet, and easy to search for in arguments and
// files.
const std::string kToken(64, 'a');

// The stream is closed before the mode is set, and setting it explicitly makes the result
// independent of the umask. An existing file is overwritten, which the tests use to swap catalogs
// and loosen modes.
void write(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600) {
  std::ofstream(file, std::ios::binary) << text;
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

DetectedCli cli(CliKind kind, std::optional<std::filesystem::path> path = std::nullopt) {
  return DetectedCli::initial(kind, path ? path : agent_test::fake(kind == CliKind::codex ? "codex" : "claude"));
}

// The arguments after the login-shell wrapper and the program.
Strings program_args(const agent::process::Command& command) {
  // Skips -lc, the script, the name given as $0 and the program path. Needs at least those four
  // entries, so callers first assert that the command was built.
  return Strings(command.args.begin() + 4, command.args.end());
}

// One -c pair per feature name, in list order, since the expected arguments are compared as a
// whole sequence.
Strings features() {
  Strings out;
  for (const auto name : agent_test::kCodexFeaturesOff) {
    out.push_back("-c");
    out.push_back("features." + std::string(name) + "=false");
  }
  return out;
}

class CommandLine : public testing::Test {
 protected:
  // Must stay the first member: the three paths below are derived from it during initialisation.
  util_test::TempDir dir;
  std::filesystem::path work = dir.path() / "work";
  std::filesystem::path config = dir.path() / "config";
  std::filesystem::path catalog = dir.path() / "config" / "models.json";
  ToolEndpoint endpoint{"http://127.0.0.1:4321/mcp", kToken, {"read_state", "propose_sheet"}};

  void SetUp() override {
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(config);
    // The file with the bearer token is written to this directory, so only its owner gets access.
    std::filesystem::permissions(config, std::filesystem::perms::owner_all);
    // Each entry tests one selection rule. "hidden" has the smallest priority but may not be
    // chosen, and "a" and "c" tie at 1, so the earlier wins. The priority of "big" is 2^64-1; read
    // as a signed 64-bit number it would turn into -1 and wrongly beat "a".
    write(catalog, R"({"models":[
      {"slug":"hidden","priority":-5,"visibility":"hide"},
      {"slug":"b","priority":2},
      {"slug":"a","priority":1,"visibility":"list"},
      {"slug":"c","priority":1},
      {"slug":"big","priority":18446744073709551615}]})");
  }
};

TEST_F(CommandLine, CodexWithToolServerAndSelection) {
  const Selection selection{std::nullopt, CliKind::codex, "default", "high"};
  const auto command = isolated_account_command(cli(CliKind::codex), work, catalog, &endpoint,
                                                "the prompt", selection, std::nullopt, config);
  ASSERT_TRUE(command.has_value()) << command.error();
  // The shell takes "zsh" as $0 and the program as $1, so "$@" expands to the program and its
  // arguments without splitting them again. With exec the program takes the shell's place instead
  // of running as its child.
  EXPECT_EQ(Strings(command->args.begin(), command->args.begin() + 4),
            (Strings{"-lc", R"(exec "$@")", "zsh", agent_test::fake("codex").string()}));
  // The sequence matters: options ahead of "exec" go to the program itself, those after it to the
  // subcommand. "default" resolves to "a" from the catalog, and the effort becomes a quoted
  // configuration value.
  Strings expected = {"-m", "a", "-c", R"(model_reasoning_effort="high")", "--no-daemon", "-a",
                      "never", "exec", "--ignore-user-config", "--ignore-rules", "--ephemeral",
                      "--skip-git-repo-check", "--sandbox", "read-only", "--json",
                      "-c", R"(web_search="disabled")",
                      "-c", "tools.update_plan.enabled=false",
                      "-c", "tools.experimental_request_user_input.enabled=false",
                      "-c", "model_catalog_json=\"" + catalog.string() + "\"",
                      "-c", "project_doc_max_bytes=0",
                      "-c", "plugins._default.enabled=false",
                      "-c", R"(mcp_servers.maker.url="http://127.0.0.1:4321/mcp")",
                      "-c", R"(mcp_servers.maker.bearer_token_env_var="MAKER_MCP_TOKEN")",
                      "-c", R"(mcp_servers.maker.enabled_tools=["read_state","propose_sheet"])",
                      "-c", "mcp_servers.maker.required=true"};
  const auto switches = features();
  expected.insert(expected.end(), switches.begin(), switches.end());
  // The prompt has to be the last argument, after every switch.
  expected.insert(expected.end(), {"-c", "features.skip_host_skill_discovery=true", "the prompt"});
  EXPECT_EQ(program_args(*command), expected);
  // The arguments name only the variable; its value is found in the environment alone.
  EXPECT_EQ(command->env.at("MAKER_MCP_TOKEN"), kToken);
  EXPECT_EQ(command->current_dir, work);
}

TEST_F(CommandLine, CodexWithoutToolServerOrSelection) {
  const auto command = isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(command.has_value()) << command.error();
  const auto args = program_args(*command);
  // With no selection there is no effort setting, so --no-daemon follows the model directly.
  EXPECT_EQ(Strings(args.begin(), args.begin() + 3), (Strings{"-m", "a", "--no-daemon"}));
  // Without an endpoint the server table is set to empty explicitly rather than left out.
  EXPECT_NE(std::ranges::find(args, "mcp_servers={}"), args.end());
  EXPECT_FALSE(command->env.contains("MAKER_MCP_TOKEN"));
  EXPECT_EQ(args.back(), "p");
}

TEST_F(CommandLine, ClaudeWithToolServerKeepsTheTokenInAPrivateFile) {
  const Selection selection{std::nullopt, CliKind::claude, "opus", "max"};
  const auto command = isolated_account_command(cli(CliKind::claude), work, std::nullopt, &endpoint,
                                                "the prompt", selection, std::nullopt, config);
  ASSERT_TRUE(command.has_value()) << command.error();
  const auto file = config / "mcp-config.json";
  // The tool names gain the mcp__maker__ prefix and are joined by commas into one argument. The
  // "--" ends option parsing, so a prompt that begins with a dash is still taken as the prompt.
  EXPECT_EQ(program_args(*command),
            (Strings{"-p", "--output-format", "stream-json", "--tools", "", "--strict-mcp-config",
                     "--setting-sources", "", "--settings",
                     R"({"disableAllHooks":true,"enabledPlugins":{}})", "--no-chrome",
                     "--disable-slash-commands", "--no-session-persistence", "--permission-mode",
                     "dontAsk", "--verbose", "--mcp-config", file.string(), "--allowedTools",
                     "mcp__maker__read_state,mcp__maker__propose_sheet", "--model", "opus",
                     "--effort", "max", "--", "the prompt"}));
  // Compared as exact text, which works because the JSON keys come out in sorted order: headers,
  // type, url.
  EXPECT_EQ(read(file), R"({"mcpServers":{"maker":{"headers":{"Authorization":"Bearer )" + kToken +
                            R"("},"type":"http","url":"http://127.0.0.1:4321/mcp"}}})");
  struct stat entry {};
  ASSERT_EQ(::stat(file.c_str(), &entry), 0);
  // The mask drops the file type bits but keeps the set-id and sticky bits, so the mode must be
  // exactly 0600 with nothing extra.
  EXPECT_EQ(entry.st_mode & 07777, 0600u);
  for (const auto& arg : command->args) EXPECT_EQ(arg.find(kToken), std::string::npos) << arg;
  EXPECT_EQ(command->env.at("CLAUDE_CODE_DISABLE_CLAUDE_MDS"), "1");
  EXPECT_EQ(command->env.at("CLAUDE_CODE_DISABLE_AUTO_MEMORY"), "1");
  // Claude reads the token from the file, so it must not be handed over a second time through the
  // environment.
  EXPECT_FALSE(command->env.contains("MAKER_MCP_TOKEN"));
}

TEST_F(CommandLine, ClaudeWithoutToolServer) {
  const Selection selection{std::nullopt, CliKind::claude, "default", "default"};
  const auto command = isolated_account_command(cli(CliKind::claude), work, std::nullopt, nullptr,
                                                "p", selection, std::nullopt, std::nullopt);
  ASSERT_TRUE(command.has_value()) << command.error();
  const auto args = program_args(*command);
  // Index 2 is the value after --output-format. Without tools it is plain json, and --verbose,
  // which goes with stream-json, is absent.
  EXPECT_EQ(args[2], "json");
  EXPECT_EQ(std::ranges::find(args, "--verbose"), args.end());
  EXPECT_EQ(std::ranges::find(args, "--allowedTools"), args.end());
  EXPECT_EQ(std::ranges::find(args, "--model"), args.end());
  // The empty server list is passed inline, so this case needs no configuration directory.
  EXPECT_EQ(Strings(args.end() - 4, args.end()),
            (Strings{"--mcp-config", R"({"mcpServers":{}})", "--", "p"}));
}

TEST_F(CommandLine, EmptyToolListsAndJsonEscapes) {
  ToolEndpoint odd{"http://127.0.0.1:1/mcp?\"q\\", kToken, {}};
  const auto quoted = dir.path() / "a\"b\\c";
  std::filesystem::create_directory(quoted);
  const auto odd_catalog = quoted / "models.json";
  std::filesystem::copy_file(catalog, odd_catalog);
  const auto codex = isolated_account_command(cli(CliKind::codex), work, odd_catalog, &odd, "p",
                                              std::nullopt, std::nullopt, config);
  ASSERT_TRUE(codex.has_value()) << codex.error();
  const auto args = program_args(*codex);
  // An empty tool list has to be written as [], allowing no tools, because leaving the setting out
  // would not say so.
  EXPECT_NE(std::ranges::find(args, "mcp_servers.maker.enabled_tools=[]"), args.end());
  EXPECT_NE(std::ranges::find(args, R"(mcp_servers.maker.url="http://127.0.0.1:1/mcp?\"q\\")"),
            args.end());
  EXPECT_NE(std::ranges::find(args, "model_catalog_json=\"" + dir.path().string() +
                                        R"(/a\"b\\c/models.json")"),
            args.end());
  const auto claude = isolated_account_command(cli(CliKind::claude), work, std::nullopt, &odd, "p",
                                               std::nullopt, std::nullopt, config);
  ASSERT_TRUE(claude.has_value());
  const auto claude_args = program_args(*claude);
  const auto allowed = std::ranges::find(claude_args, "--allowedTools");
  ASSERT_NE(allowed, claude_args.end());
  // The option keeps an empty value of its own; if it were dropped, the next argument would be
  // taken as the tool list.
  EXPECT_EQ(*(allowed + 1), "");
}

TEST_F(CommandLine, CatalogDefaultsAndChoices) {
  // Returns either the value after -m or the error sentence, so a single comparison covers both
  // results. It reads the catalog afresh on each call, which lets the test rewrite the file in
  // between.
  const auto model_of = [&](std::optional<Selection> selection) -> std::string {
    const auto command = isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                                  selection, std::nullopt, std::nullopt);
    return command ? program_args(*command)[1] : command.error();
  };
  EXPECT_EQ(model_of(std::nullopt), "a");  // the earliest of the smallest priority, not hidden
  // A string, a missing value and a fraction do not count as integer priorities, so position alone
  // decides and "x" wins.
  write(catalog, R"({"models":[{"slug":"x","priority":"1"},{"slug":"y"},{"slug":"z","priority":1.5}]})");
  EXPECT_EQ(model_of(std::nullopt), "x");  // no integer priority anywhere: the earliest
  write(catalog, R"({"models":[{"slug":"gpt-6.2-sol","visibility":"hide"},{"slug":"d"}]})");
  // Hiding a model only removes it from the default choice. Named explicitly it is accepted, while
  // a name the catalog lacks is refused.
  EXPECT_EQ(model_of(Selection{std::nullopt, CliKind::codex, "gpt-6.2-sol", "default"}),
            "gpt-6.2-sol");
  EXPECT_EQ(model_of(Selection{std::nullopt, CliKind::codex, "gpt-6.1-sol", "default"}),
            "Selected model is unavailable in the CLI catalog");
}

TEST_F(CommandLine, RefusalsInOrder) {
  util_test::TempDir storage;
  const auto home = storage.path() / "codex" / std::string(32, 'a');
  const agent::accounts::Scope scope{std::string(32, 'a'), home};
  struct Case {
    // Built only when the loop reaches the case. This matters because some cases rewrite the
    // shared catalog, and doing that early would change the results of the cases before them.
    std::function<util::Result<agent::process::Command>()> build;
    std::string sentence;
  };
  // 131072 bytes is one more than the longest prompt accepted, which leaves room for a terminating
  // zero byte within 128 KiB.
  const std::string too_long(131072, 'x');
  const std::vector<Case> cases = {
      {[&] { return isolated_account_command(cli(CliKind::claude), work, std::nullopt, nullptr, "p",
                                             std::nullopt, scope, std::nullopt); },
       "Account isolation is unavailable for this harness"},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                             Selection{std::nullopt, CliKind::claude, "default", "default"},
                                             std::nullopt, std::nullopt); },
       "Chat agent does not match selected CLI"},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                             Selection{std::nullopt, CliKind::codex, "default", "max"},
                                             std::nullopt, std::nullopt); },
       "Choose a listed model and effort for this agent"},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                             Selection{"nobody", CliKind::codex, "default", "low"},
                                             std::nullopt, std::nullopt); },
       "Unknown agent account"},
      {[&] {
         auto missing = cli(CliKind::codex);
         missing.path.reset();
         return isolated_account_command(missing, work, catalog, nullptr, "p", std::nullopt,
                                         std::nullopt, std::nullopt);
       },
       "CLI not found"},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, too_long,
                                             std::nullopt, std::nullopt, std::nullopt); },
       "The prompt is too long for the agent program (at most 128 KiB)."},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, std::nullopt, nullptr, "p",
                                             std::nullopt, std::nullopt, std::nullopt); },
       "Restricted Codex catalog required"},
      {[&] { return isolated_account_command(cli(CliKind::codex), work, dir.path() / "none", nullptr,
                                             "p", std::nullopt, std::nullopt, std::nullopt); },
       "Cannot read restricted catalog"},
      {[&] {
         // From here on the catalog is damaged for the cases that follow, so any new case that
         // needs a valid one belongs above this point or must write its own.
         write(catalog, "{not json");
         return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                         std::nullopt, std::nullopt, std::nullopt);
       },
       "Invalid restricted catalog"},
      {[&] {
         // The file is valid but its only model is hidden, so the default choice finds nothing.
         write(catalog, R"({"models":[{"slug":"a","visibility":"hide"}]})");
         return isolated_account_command(cli(CliKind::codex), work, catalog, nullptr, "p",
                                         std::nullopt, std::nullopt, std::nullopt);
       },
       "No available restricted model"},
      {[&] { return isolated_account_command(cli(CliKind::claude), work, std::nullopt, &endpoint,
                                             "p", std::nullopt, std::nullopt, std::nullopt); },
       "Cannot write agent tool configuration"},
  };
  for (const auto& c : cases) {
    const auto result = c.build();
    // Fatal on purpose: error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.sentence;
    EXPECT_EQ(result.error(), c.sentence);
  }
  // A prompt of exactly the largest size is accepted.
  write(catalog, R"({"models":[{"slug":"a"}]})");
  // The catalog was rewritten just above because the loop left one with no selectable model, which
  // would be refused whatever the prompt's length.
  EXPECT_TRUE(isolated_account_command(cli(CliKind::codex), work, catalog, nullptr,
                                       std::string(131071, 'x'), std::nullopt, std::nullopt,
                                       std::nullopt)
                  .has_value());
}

TEST(RestrictCatalog, RewritesEveryModelAndDropsEverythingElse) {
  util_test::TempDir dir;
  const auto path = agent::runner::restrict_catalog_bytes(
      R"({"fetched_at":"x","models":[{"slug":"a","shell_type":"local","extra":1},{"slug":"b"}]})",
      dir.path());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir.path() / "models.json");
  const auto written = nlohmann::json::parse(read(*path));
  // Only "models" survives at the top level; fetched_at is gone.
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written["models"].size(), 2u);
  const auto& first = written["models"][0];
  // Unknown fields inside a model are kept, whereas the tool-related ones are overwritten: "local"
  // becomes "disabled" in the next line.
  EXPECT_EQ(first["extra"], 1);
  EXPECT_EQ(first["shell_type"], "disabled");
  EXPECT_TRUE(first["apply_patch_tool_type"].is_null());
  EXPECT_EQ(first["web_search_tool_type"], "text");
  EXPECT_EQ(first["experimental_supported_tools"], nlohmann::json::array());
  EXPECT_EQ(first["supports_search_tool"], false);
  EXPECT_EQ(first["tool_mode"], "direct");
  EXPECT_EQ(first["node_repl_disabled"], true);
  EXPECT_EQ(first["include_skills_usage_instructions"], false);
  EXPECT_EQ(first["include_plugin_usage_instructions"], false);
  EXPECT_EQ(first["include_apps_usage_instructions"], false);
  EXPECT_EQ(written["models"][1]["slug"], "b");
}

TEST(RestrictCatalog, Refusals) {
  util_test::TempDir dir;
  // "models" must be a non-empty array, so an object in its place counts as no models. One entry
  // without a slug rejects the whole catalog, even though the entry before it is fine.
  for (const auto& [bytes, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "Invalid Codex model catalog"},
           {R"({"models":[]})", "Codex catalog has no models"},
           {R"({"models":{}})", "Codex catalog has no models"},
           {R"({"other":[]})", "Codex catalog has no models"},
           {R"({"models":[{"slug":"a"},{"name":"b"}]})", "Invalid model metadata"},
       }) {
    EXPECT_EQ(agent::runner::restrict_catalog_bytes(bytes, dir.path()).error(), sentence) << bytes;
  }
  // Every refusal above happened before anything was written, so no partial catalog remains.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models.json"));
  // The bytes are valid here; only the target directory is missing, and it is not created on the
  // caller's behalf.
  EXPECT_EQ(agent::runner::restrict_catalog_bytes(R"({"models":[{"slug":"a"}]})",
                                                  dir.path() / "missing")
                .error(),
            "Cannot write restricted model catalog");
}

// An additional account: storage/codex/<id>, every level private.
struct Account {
  util_test::TempDir storage;
  agent::accounts::Scope scope{std::string(32, 'b'), storage.path() / "codex" / std::string(32, 'b')};
  // create_directories applies the umask, so each level is set to owner-only afterwards. The
  // account checks refuse directories that others can read.
  Account() {
    std::filesystem::permissions(storage.path(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(scope.home);
    std::filesystem::permissions(scope.home.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(scope.home, std::filesystem::perms::owner_all);
  }
};

TEST(AccountScope, CredentialFileChecks) {
  Account account;
  // A missing credential file is not an error: the answer is false, meaning not signed in.
  EXPECT_EQ(account.scope.check_auth_file(), util::Result<bool>(false));
  const auto auth = account.scope.home / "auth.json";
  write(auth, "{}", 0600);
  EXPECT_EQ(account.scope.check_auth_file(), util::Result<bool>(true));
  const std::string wrong =
      "Account credentials must be a private regular file with mode 0600. Fix permissions before "
      "using this account.";
  write(auth, "{}", 0644);
  EXPECT_EQ(account.scope.check_auth_file().error(), wrong);
  write(auth, "{}", 0600);
  // A second hard link leaves type and mode unchanged, yet the file can now be reached under
  // another name, so it is refused.
  std::filesystem::create_hard_link(auth, account.scope.home / "second");
  EXPECT_EQ(account.scope.check_auth_file().error(), wrong);
  std::filesystem::remove(account.scope.home / "second");
  std::filesystem::remove(auth);
  write(account.scope.home / "real.json", "{}", 0600);
  // The link's target would pass by itself. The refusal shows that the entry is examined, not the
  // file it leads to.
  std::filesystem::create_symlink(account.scope.home / "real.json", auth);
  EXPECT_EQ(account.scope.check_auth_file().error(), wrong);
  // The symbolic link is still in place, so the different message shows that the directories are
  // checked before the credential file.
  std::filesystem::permissions(account.scope.home, std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read);
  EXPECT_EQ(account.scope.check_auth_file().error(),
            "Agent account directories must be private, real directories");
  // The last part of the home path has to equal the account's id; here the id is all b and the
  // directory all c.
  agent::accounts::Scope elsewhere{std::string(32, 'b'), "/tmp/other/" + std::string(32, 'c')};
  EXPECT_EQ(elsewhere.check_auth_file().error(), "Invalid agent account directory");
}

TEST(AccountScope, CatalogOfAnAdditionalAccountIsCappedAtFourMebibytes) {
  Account account;
  util_test::TempDir target;
  boost::asio::io_context context;
  util::async::Watch<std::uint64_t> generation(0);
  // Restricts the catalog anew on each call, so every step below changes one file and asks again.
  const auto restricted = [&] {
    return agent_test::run(context, agent::runner::restricted_catalog_for_account(
                                        target.path(), generation.subscribe(), account.scope,
                                        cli(CliKind::codex), nullptr));
  };
  // No auth.json exists yet and no catalog either. The sign-in message has to come first, and the
  // missing catalog is reported only once the credentials are there.
  EXPECT_EQ(restricted().error(), "Sign in through this account's terminal before using it.");
  write(account.scope.home / "auth.json", "{}", 0600);
  EXPECT_EQ(restricted().error(), "This account needs its own local CLI model catalog");
  std::string cache = R"({"models":[{"slug":"a"}],"pad":")";
  // Pads the JSON to exactly 4 * 1024 * 1024 = 4194304 bytes: the text so far, the spaces, and 2
  // bytes for the closing quote and brace. The right side is computed before the append, so size()
  // still means the prefix.
  cache += std::string(4194304 - cache.size() - 2, ' ') + "\"}";
  ASSERT_EQ(cache.size(), 4194304u);
  write(account.scope.home / "models_cache.json", cache);
  EXPECT_TRUE(restricted().has_value());
  // A trailing space leaves the JSON valid, so only the one extra byte can cause the refusal.
  write(account.scope.home / "models_cache.json", cache + " ");
  EXPECT_EQ(restricted().error(), "Account model catalog is too large");
  std::filesystem::remove(account.scope.home / "models_cache.json");
  // A directory under the catalog's name must be refused as well. The file is removed first
  // because the two cannot share a name.
  std::filesystem::create_directory(account.scope.home / "models_cache.json");
  EXPECT_EQ(restricted().error(), "Invalid account model catalog");
}

TEST(AccountScope, DefaultAccountCatalogComesFromTheLoginShellsCodexHome) {
  util_test::TempDir home, target;
  write(home.path() / "models_cache.json", R"({"models":[{"slug":"m"}]})");
  ::setenv("CODEX_HOME", home.path().c_str(), 1);
  boost::asio::io_context context;
  util::async::Watch<std::uint64_t> generation(0);
  const auto path = agent_test::run(context, agent::runner::restricted_catalog_for_account(
                                                 target.path(), generation.subscribe(), std::nullopt,
                                                 cli(CliKind::codex), nullptr));
  ::unsetenv("CODEX_HOME");
  // Checked only after CODEX_HOME is unset, because a failed ASSERT returns at once and would
  // leave the variable set for later tests.
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, target.path() / "models.json");
  auto missing = cli(CliKind::codex);
  missing.path.reset();
  EXPECT_EQ(agent_test::run(context, agent::runner::restricted_catalog_for_account(
                                         target.path(), generation.subscribe(), std::nullopt,
                                         missing, nullptr))
                .error(),
            "CLI not found");
}

// The account's command, run for real against the fake Codex: the account-sensitive variables
// are gone (also those the login files would set), CODEX_HOME is the account's home, and the
// program's first arguments keep its credentials in a file.
TEST(AccountScope, CommandScrubsTheEnvironment) {
  Account account;
  util_test::TempDir log;
  write(account.scope.home / "auth.json", "{}", 0600);  // signed in: the status query succeeds
  auto command = account.scope.command(agent_test::fake("codex"));
  ASSERT_TRUE(command.has_value()) << command.error();
  // These follow the arguments the scope has already placed, which is why the credential store
  // setting comes before "login" in the recorded call.
  command->arg("login").arg("status");
  // Set on the command rather than in this process, so nothing has to be cleaned up and it shows
  // that variables added on purpose still get through.
  command->set_env("FAKE_AGENT_LOG", log.path().string());
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("CODEX_SOMETHING", "x", 1);
  ::setenv("AZURE_OPENAI_KEY", "x", 1);
  ::setenv("CHATGPT_X", "x", 1);
  boost::asio::io_context context;
  util::async::Watch<std::uint64_t> generation(0);
  const auto output =
      agent_test::run(context, agent::process::capture(*command, generation.subscribe()));
  // Removed before the first fatal assertion, so that a failure here cannot pass the fake keys on
  // to other tests.
  for (const char* name : {"OPENAI_API_KEY", "CODEX_SOMETHING", "AZURE_OPENAI_KEY", "CHATGPT_X"})
    ::unsetenv(name);
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->success) << output->text;
  const auto calls = agent_test::recorded_calls(log.path());
  ASSERT_EQ(calls.size(), 1u);
  const auto& env = calls[0]["env"];
  for (const char* name : {"OPENAI_API_KEY", "CODEX_SOMETHING", "AZURE_OPENAI_KEY", "CHATGPT_X"})
    EXPECT_FALSE(env.contains(name)) << name;
  EXPECT_EQ(env["CODEX_HOME"], account.scope.home.string());
  // The whole list is compared, so an additional argument or a changed order would fail as well.
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({agent_test::fake("codex").string(), "-c",
                                              "cli_auth_credentials_store=\"file\"", "login",
                                              "status"}));
}

}  // namespace
