/*
 * Builds the commands that run Codex or Claude Code on one prompt with a narrowed set of tools,
 * and prepares the model catalog a Codex run needs. `restricted_catalog_for_account` reads an
 * account's model cache and writes a copy with tool support turned down;
 * `isolated_account_command` later takes the path of that copy as `catalog`. For Codex the catalog
 * must therefore be written first. Both programs get the app's tool server under the name `maker`,
 * with its token kept out of the arguments. The prompt goes in as the last argument.
 */
#include "agent/runner/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/process/runner.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/json/writer.hpp"

namespace agent::runner {
namespace {

using detection::CliKind;
using nlohmann::json;

constexpr std::string_view kSignInFirst = "Sign in through this account's terminal before using it.";
constexpr std::string_view kNoRestrictedModel = "No available restricted model";
// This is 4 × 1024 × 1024 bytes. A file of exactly this size is accepted, one byte more is
// refused.
constexpr std::size_t kAccountCatalogLimit = 4194304;
// Bounds the login shell lookup, since a shell's start-up scripts can hang or wait for input.
constexpr std::chrono::seconds kLookupLimit{10};

// Each name becomes a `features.<name>=false` setting. The count is part of the type: with fewer
// names than the count, the remaining entries would be empty and yield the setting
// `features.=false`.
constexpr std::array<std::string_view, 27> kCodexFeatures = {
    "remote_models",      "shell_tool",           "unified_exec",
    "view_image",         "sleep_tool",           "hooks",
    "apps",               "plugins",              "multi_agent",
    "multi_agent_v2",     "multi_agent_mode",     "image_generation",
    "memory_tool",        "request_permissions_tool", "token_budget",
    "current_time_reminder", "code_mode",         "code_mode_only",
    "js_repl",            "skill_search",         "browser_use",
    "browser_use_external", "in_app_browser",     "remote_control",
    "tool_suggest",       "deferred_executor",    "send_message_to_user_async",
};

// Quotes and escapes a text so that it can stand as one value in a `-c key=value` setting.
std::string json_string(std::string_view text) {
  util::json::TextWriter w;
  w.string(text);
  return w.take();
}

// The list {"a","b"} becomes ["a","b"], and an empty list becomes [].
std::string json_strings(const std::vector<std::string>& texts) {
  util::json::TextWriter w;
  w.begin_array();
  for (const auto& text : texts) w.string(text);
  w.end_array();
  return w.take();
}

// The priority of a catalog entry: an integer that fits a signed 64-bit number, else the largest.
std::int64_t priority_of(const json& entry) {
  const auto it = entry.find("priority");
  if (it == entry.end()) return std::numeric_limits<std::int64_t>::max();
  // The library also calls unsigned numbers integers, so they are excluded here and range-checked
  // below. Parsed text stores 5 as unsigned and -1 as signed; both come through unchanged.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  // Reached by fractions, strings and numbers from 2^63 up, which thus sort behind every entry
  // with a smaller priority.
  return std::numeric_limits<std::int64_t>::max();
}

// The model a Codex run uses: the selection's, else the catalog's default; it must be listed.
util::Result<std::string> codex_model(const std::optional<std::filesystem::path>& catalog,
                                      const std::optional<configuration::Selection>& selection) {
  if (!catalog) return util::fail("Restricted Codex catalog required");
  std::ifstream in(*catalog, std::ios::binary);
  if (!in) return util::fail("Cannot read restricted catalog");
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return util::fail("Cannot read restricted catalog");
  // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
  const json document = json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return util::fail("Invalid restricted catalog");
  const auto models = document.is_object() ? document.find("models") : document.end();
  if (!document.is_object() || models == document.end() || !models->is_array())
    return util::fail(std::string(kNoRestrictedModel));

  // Finds the default: the visible entry with the lowest priority. The comparison is strict, so
  // the first of equals wins: priorities 3, 1, 1 pick the second entry.
  const json* chosen_default = nullptr;
  std::int64_t best = 0;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    const auto visibility = entry.find("visibility");
    // Only a string other than "list" or "show" hides an entry; a missing or non-string visibility
    // counts as visible.
    if (visibility != entry.end() && visibility->is_string() && *visibility != "list" &&
        *visibility != "show")
      continue;
    const auto priority = priority_of(entry);
    if (!chosen_default || priority < best) {
      chosen_default = &entry;
      best = priority;
    }
  }
  if (!chosen_default) return util::fail(std::string(kNoRestrictedModel));
  // The default entry needs a string slug even when the selection names another model.
  const auto default_slug = chosen_default->find("slug");
  if (default_slug == chosen_default->end() || !default_slug->is_string())
    return util::fail(std::string(kNoRestrictedModel));

  // The word "default" in a selection means the catalog's own choice, the same as no selection.
  const std::string model = selection && selection->model != "default"
                                ? selection->model
                                : default_slug->get<std::string>();
  // This search also matches hidden entries, so a selection may name a model that could not become
  // the default.
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    const auto slug = entry.find("slug");
    if (slug != entry.end() && slug->is_string() && *slug == model) return model;
  }
  return util::fail("Selected model is unavailable in the CLI catalog");
}

// Adds everything but the prompt, which the caller appends. The order counts: the options before
// `exec` belong to the program as a whole, those after it to the subcommand.
void add_codex_arguments(process::Command& command, const std::string& model,
                         const std::optional<configuration::Selection>& selection,
                         const std::filesystem::path& catalog, const ToolEndpoint* endpoint) {
  command.arg("-m").arg(model);
  if (selection && selection->effort != "default")
    command.arg("-c").arg("model_reasoning_effort=\"" + selection->effort + "\"");
  // Nobody is there to answer the program during a run, so `-a never` keeps it from asking for
  // approval, while the sandbox limits it to reading. `--json` makes it print events that can be
  // parsed.
  for (const char* fixed : {"--no-daemon", "-a", "never", "exec", "--ignore-user-config",
                            "--ignore-rules", "--ephemeral", "--skip-git-repo-check", "--sandbox",
                            "read-only", "--json"})
    command.arg(fixed);
  const auto config = [&](std::string value) { command.arg("-c").arg(std::move(value)); };
  config(R"(web_search="disabled")");
  config("tools.update_plan.enabled=false");
  config("tools.experimental_request_user_input.enabled=false");
  // Points Codex at the restricted copy, so the tool settings in that file apply and not those of
  // its own cache.
  config("model_catalog_json=" + json_string(catalog.string()));
  config("project_doc_max_bytes=0");
  config("plugins._default.enabled=false");
  if (endpoint) {
    config("mcp_servers.maker.url=" + json_string(endpoint->url));
    // The argument names only the environment variable; the token itself is put into the child's
    // environment below. The two spellings of the name must match.
    config(R"(mcp_servers.maker.bearer_token_env_var="MAKER_MCP_TOKEN")");
    config("mcp_servers.maker.enabled_tools=" + json_strings(endpoint->tools));
    // Makes the run fail when the tool server cannot be reached, where it would otherwise go on
    // without the app's tools.
    config("mcp_servers.maker.required=true");
    command.set_env("MAKER_MCP_TOKEN", endpoint->token);
  } else {
    // Without an endpoint the server table is set to empty, so no tool server is configured.
    config("mcp_servers={}");
  }
  for (const auto feature : kCodexFeatures) config("features." + std::string(feature) + "=false");
  // Stands apart from the list above because its value is true.
  config("features.skip_host_skill_discovery=true");
}

// The tool-server list of a Claude Code run, compact: {"mcpServers":{"maker":{...}}}.
std::string claude_servers(const ToolEndpoint* endpoint) {
  // A null endpoint gives {"mcpServers":{}}. With one, the text contains the bearer token, so it
  // must not be used as an argument.
  util::json::TextWriter w;
  w.begin_object();
  w.key("mcpServers");
  w.begin_object();
  if (endpoint) {
    w.key("maker");
    w.begin_object();
    w.key("headers");
    w.begin_object();
    w.key("Authorization");
    w.string("Bearer " + endpoint->token);
    w.end_object();
    w.key("type");
    w.string("http");
    w.key("url");
    w.string(endpoint->url);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// With an endpoint, `private_dir` is required. The flags end in `--`, so the caller must append
// the prompt next and no further option.
util::Status add_claude_arguments(process::Command& command, const ToolEndpoint* endpoint,
                                  const std::vector<std::string>& flags,
                                  const std::optional<std::filesystem::path>& private_dir) {
  // A run with tools streams its events so that they can be followed as they come; a run without
  // them prints one JSON result.
  command.arg("-p").arg("--output-format").arg(endpoint ? "stream-json" : "json");
  // The empty strings are real arguments: an empty `--tools` turns off the built-in tools and an
  // empty `--setting-sources` loads no settings files. `--strict-mcp-config` limits the servers to
  // those given below, and `dontAsk` refuses a tool that is not allowed in advance without
  // prompting.
  for (const char* fixed : {"--tools", "", "--strict-mcp-config", "--setting-sources", "",
                            "--settings", R"({"disableAllHooks":true,"enabledPlugins":{}})",
                            "--no-chrome", "--disable-slash-commands", "--no-session-persistence",
                            "--permission-mode", "dontAsk"})
    command.arg(fixed);
  // Claude Code accepts `stream-json` in print mode only together with this flag.
  if (endpoint) command.arg("--verbose");
  command.arg("--mcp-config");
  if (endpoint) {
    // The token goes into a private file, never into the arguments (which any local user can read).
    if (!private_dir) return util::fail("Cannot write agent tool configuration");
    const auto file = *private_dir / "mcp-config.json";
    if (!util::fs::atomic_write(file, claude_servers(endpoint), "the agent tool configuration"))
      return util::fail("Cannot write agent tool configuration");
    command.arg(file.string());
    std::string allowed;
    // Claude Code names a server's tools `mcp__<server>__<tool>`, so `maker` must equal the key
    // written by `claude_servers`. The tools get_mandate and get_catalog become
    // "mcp__maker__get_mandate,mcp__maker__get_catalog".
    for (const auto& tool : endpoint->tools) {
      if (!allowed.empty()) allowed += ',';
      allowed += "mcp__maker__" + tool;
    }
    command.arg("--allowedTools").arg(allowed);
  } else {
    // There is no token without an endpoint, so the JSON can be passed directly as an argument.
    command.arg(claude_servers(nullptr));
  }
  for (const auto& flag : flags) command.arg(flag);
  // Ends the options: a prompt that starts with a dash is then still read as the prompt.
  command.arg("--");
  command.set_env("CLAUDE_CODE_DISABLE_CLAUDE_MDS", "1");
  command.set_env("CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1");
  return {};
}

}  // namespace

// Makes the checks that need no command first, then picks the base command, adds the program's
// arguments and appends the prompt. `endpoint` may be null for a run without tools.
util::Result<process::Command> isolated_account_command(
    const detection::DetectedCli& cli, const std::filesystem::path& working_dir,
    const std::optional<std::filesystem::path>& catalog, const ToolEndpoint* endpoint,
    std::string_view prompt, const std::optional<configuration::Selection>& selection,
    const std::optional<accounts::Scope>& scope,
    const std::optional<std::filesystem::path>& private_dir) {
  if (scope) {
    if (cli.kind == CliKind::claude)
      return util::fail("Account isolation is unavailable for this harness");
    // Two different failures: the check itself may not work, or it may work and find no sign-in
    // file.
    const auto present = scope->check_auth_file();
    if (!present) return util::fail(present.error());
    if (!*present) return util::fail(std::string(kSignInFirst));
  }
  // Only the Claude branch passes these flags on; Codex takes model and effort from the selection
  // itself. An error while computing them ends either kind.
  std::vector<std::string> flags;
  if (selection) {
    if (selection->kind != cli.kind) return util::fail("Chat agent does not match selected CLI");
    auto computed = selection->flags();
    if (!computed) return util::fail(computed.error());
    flags = std::move(*computed);
  }
  if (!cli.path) return util::fail("CLI not found");
  // The prompt travels as a single argument, whose size the operating system limits. Testing here
  // gives a clear message where the launch would otherwise fail.
  if (prompt.size() > kMaxPromptBytes)
    return util::fail("The prompt is too long for the agent program (at most 128 KiB).");

  process::Command command;
  if (scope) {
    auto scoped = scope->command(*cli.path);
    if (!scoped) return util::fail(scoped.error());
    command = std::move(*scoped);
  } else {
    command = process::clean_command(*cli.path);
  }
  command.current_dir = working_dir;

  if (cli.kind == CliKind::codex) {
    auto model = codex_model(catalog, selection);
    if (!model) return util::fail(model.error());
    // `codex_model` has already failed on a missing catalog, so `*catalog` holds a path here.
    add_codex_arguments(command, *model, selection, *catalog, endpoint);
  } else {
    if (auto added = add_claude_arguments(command, endpoint, flags, private_dir); !added)
      return util::fail(added.error());
  }
  command.arg(std::string(prompt));
  return command;
}

// Turns a model cache into the reduced file and returns its path. Nothing is written unless every
// entry passes.
util::Result<std::filesystem::path> restrict_catalog_bytes(std::string_view bytes,
                                                          const std::filesystem::path& target_dir) {
  json cache = json::parse(bytes, nullptr, false);
  if (cache.is_discarded()) return util::fail("Invalid Codex model catalog");
  const auto models = cache.is_object() ? cache.find("models") : cache.end();
  if (!cache.is_object() || models == cache.end() || !models->is_array() || models->empty())
    return util::fail("Codex catalog has no models");
  // One bad entry refuses the whole catalog, whereas `codex_model` skips entries it cannot use.
  // Fields not set below, such as slug and priority, are kept, so the choice of the default model
  // still works on the copy.
  for (auto& entry : *models) {
    if (!entry.is_object() || !entry.contains("slug") || !entry["slug"].is_string())
      return util::fail("Invalid model metadata");
    entry["shell_type"] = "disabled";
    entry["apply_patch_tool_type"] = nullptr;
    entry["web_search_tool_type"] = "text";
    entry["experimental_supported_tools"] = json::array();
    entry["supports_search_tool"] = false;
    entry["tool_mode"] = "direct";
    entry["node_repl_disabled"] = true;
    entry["include_skills_usage_instructions"] = false;
    entry["include_plugin_usage_instructions"] = false;
    entry["include_apps_usage_instructions"] = false;
  }
  // Only the model list is carried over; other top-level keys of the cache are dropped.
  const json restricted = {{"models", std::move(*models)}};
  std::string text;
  try {
    // `dump` throws when a string is not valid UTF-8; that becomes an error result here.
    text = restricted.dump();
  } catch (const json::exception&) {
    return util::fail("Cannot encode model catalog");
  }
  const auto path = target_dir / "models.json";
  if (!util::fs::atomic_write(path, text, "the restricted model catalog"))
    return util::fail("Cannot write restricted model catalog");
  return path;
}

namespace {

// Reads an additional account's cache without following a link, at most 4 MiB.
util::Result<std::string> read_account_cache(const std::filesystem::path& file) {
  // `O_NOFOLLOW` refuses a link only in the last part of the path; `O_CLOEXEC` keeps the
  // descriptor from being inherited by programs started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::fail("This account needs its own local CLI model catalog");
  // Closes the descriptor on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat entry {};
  // Tests the opened descriptor and not the path, so it is the very file being read that must be a
  // regular one. A directory, for example, can be opened for reading but is refused here.
  if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode))
    return util::fail("Invalid account model catalog");
  std::string bytes;
  std::array<char, 65536> buffer;
  // Stops after passing the limit, not at the end of the file, so at most 4194304 + 65536 =
  // 4259840 bytes are ever held.
  while (bytes.size() <= kAccountCatalogLimit) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      return util::fail("Cannot read account model catalog");
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.size() > kAccountCatalogLimit) return util::fail("Account model catalog is too large");
  return bytes;
}

// The default account's cache has no size rule of its own; it is still read with a cap, so that
// a runaway file cannot exhaust memory.
constexpr std::size_t kDefaultCatalogCap = 64 * 1024 * 1024;

util::Result<std::string> read_default_cache(const std::filesystem::path& file) {
  // One message for every failure, because the user's remedy is the same in each case.
  const std::string failure =
      "Codex needs a local model catalog: open Codex once, then retry. No run started.";
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail(failure);
  std::string bytes;
  std::array<char, 65536> buffer;
  while (in) {
    // The last read comes up short and puts the stream in a failed state, yet its bytes still
    // count: 70,000 bytes arrive as 65,536 and then 4,464. Hence `gcount` is used, and only `bad`
    // is treated as an error after the loop.
    in.read(buffer.data(), buffer.size());
    bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kDefaultCatalogCap) return util::fail(failure);
  }
  if (in.bad()) return util::fail(failure);
  return bytes;
}

// The sign-in test comes first so that a new account is told to sign in, not that its catalog is
// missing.
util::Result<std::string> account_cache(const accounts::Scope& scope) {
  const auto present = scope.check_auth_file();
  if (!present) return util::fail(present.error());
  if (!*present) return util::fail(std::string(kSignInFirst));
  return read_account_cache(scope.home / "models_cache.json");
}

// The default account's Codex home, as its login shell sets it.
boost::asio::awaitable<util::Result<std::filesystem::path>> default_codex_home(
    std::filesystem::path program, process::Generation generation,
    std::shared_ptr<process::ProcessGroups> groups) {
  auto command = process::codex_home_command(program);
  // The lookup needs no particular directory, so it starts in the temporary one and not in
  // wherever the app happens to run.
  command.current_dir = std::filesystem::temp_directory_path();
  auto ran = co_await process::within(
      process::capture_registered(std::move(command), std::move(generation), std::move(groups)),
      kLookupLimit);
  // The result has two layers: the outer one is empty on a timeout, the inner one holds the error
  // or the output.
  if (!ran) co_return util::fail("Codex home lookup timed out");
  if (!*ran) co_return util::fail(ran->error());
  const auto& output = **ran;
  // The path is the text between the last two NUL bytes, so whatever start-up scripts print around
  // it is ignored. In "hello\0/h/.codex\0" the NULs are at 5 and 15, which gives the 9 characters
  // from 6. The test for `last == 0` keeps `last - 1` from wrapping around to the largest value.
  const auto last = output.text.rfind('\0');
  const auto before = last == std::string::npos || last == 0
                          ? std::string::npos
                          : output.text.rfind('\0', last - 1);
  const std::string home =
      before == std::string::npos ? std::string() : output.text.substr(before + 1, last - before - 1);
  // Only an absolute path from a successful run is accepted; missing NUL bytes leave `home` empty
  // and end here too.
  if (!output.success || output.cancelled || home.empty() || !home.starts_with('/'))
    co_return util::fail("Cannot locate Codex home through the login shell");
  co_return std::filesystem::path(home);
}

}  // namespace

boost::asio::awaitable<util::Result<std::filesystem::path>> restricted_catalog_for_account(
    std::filesystem::path target_dir, process::Generation generation,
    std::optional<accounts::Scope> scope, detection::DetectedCli cli,
    std::shared_ptr<process::ProcessGroups> groups) {
  // This starting error is what the caller gets when there is neither an account scope nor a
  // program path.
  util::Result<std::string> bytes = util::fail(std::string("CLI not found"));
  // An account scope knows its own home, so its cache is read directly; only the default account
  // needs the login shell lookup.
  if (scope) {
    bytes = account_cache(*scope);
  } else if (cli.path) {
    const auto home = co_await default_codex_home(*cli.path, std::move(generation), std::move(groups));
    bytes = home ? read_default_cache(*home / "models_cache.json") : util::fail(home.error());
  }
  if (!bytes) co_return util::fail(bytes.error());
  co_return restrict_catalog_bytes(*bytes, target_dir);
}

}  // namespace agent::runner
