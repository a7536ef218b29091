/*
 * Keeps the agent configuration and the fingerprints of tested programs in step between memory and
 * one JSON file. `load` fills the store after checking size, syntax and content, and later changes
 * build a full `Saved` and pass it to `write`. Detection results enter through `restore_account`,
 * which notes them in `observed_` and compares them with the verified list to adjust the program's
 * status. `remember_account` later turns such an observation into a verified entry, and
 * `can_reconnect` looks for entries whose program has since changed version.
 */
#include "agent/configuration/store.hpp"

#include <algorithm>
#include <chrono>

#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/json/json.hpp"

namespace agent::configuration {
namespace {

namespace fs = std::filesystem;
using detection::AuthStatus;
using detection::CliKind;

constexpr const char* kUnreadable = "Agent configuration could not be read";

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A Claude Code executable's versions folder: its parent, when the executable is named after the
// version's first word and the parent ends in ".local/share/claude/versions".
std::optional<fs::path> versioned_folder(const Fingerprint& print) {
  if (print.kind != CliKind::claude) return std::nullopt;
  const fs::path exe(print.path);
  // Version "2.1.300 (x)" gives "2.1.300"; without whitespace the whole string is kept.
  const auto first = print.version.substr(0, print.version.find_first_of(" \t\n\r"));
  if (first.empty() || exe.filename().string() != first) return std::nullopt;
  const fs::path parent = exe.parent_path();
  std::vector<std::string> parts;
  for (const auto& part : parent) parts.push_back(part.string());
  const std::vector<std::string> tail = {".local", "share", "claude", "versions"};
  // The size test must come first, since `parts.end() - 4` is out of range for a shorter path. For
  // `/home/u/.local/share/claude/versions/2.1.300` the last four parts of the parent match.
  if (parts.size() < tail.size() || !std::equal(tail.begin(), tail.end(), parts.end() - 4)) {
    return std::nullopt;
  }
  return parent;
}

}  // namespace

util::Status Configuration::validate() const {
  const auto bad = [] { return util::fail("Choose distinct agents and a configured default"); };
  if (agents.size() > 2) return bad();
  if (agents.size() == 2 && agents[0].kind == agents[1].kind) return bad();
  // With no agents this is true for any default, so a default without agents is refused.
  if (default_agent && std::ranges::none_of(agents, [&](const Selection& agent) {
        return agent.kind == *default_agent;
      })) {
    return bad();
  }
  for (const auto& agent : agents) {
    if (auto valid = agent.validate(); !valid) return valid;
  }
  return {};
}

std::optional<Selection> Configuration::default_selection() const {
  if (!default_agent) return std::nullopt;
  for (const auto& agent : agents) {
    if (agent.kind == *default_agent) return agent;
  }
  return std::nullopt;
}

bool Fingerprint::same_program(const Fingerprint& other) const {
  return account_id == other.account_id && kind == other.kind && path == other.path &&
         version == other.version && status == other.status && method == other.method;
}

// Leaves `account_id` at "default" and `checked_at` empty; callers recording another account set
// the id afterwards.
std::optional<Fingerprint> Fingerprint::of(const detection::DetectedCli& cli) {
  if (cli.version.empty() || !cli.path) return std::nullopt;
  Fingerprint out;
  out.kind = cli.kind;
  out.path = cli.path->string();
  out.version = cli.version;
  out.status = cli.auth_status;
  out.method = cli.auth_method;
  return out;
}

bool Fingerprint::update_of(const Fingerprint& current) const {
  if (account_id != current.account_id || kind != current.kind) return false;
  if (version == current.version) return false;
  if (method != current.method) return false;
  if (current.status != AuthStatus::signedIn && current.status != AuthStatus::unknown) return false;
  // A changed path is still accepted below when both executables sit in the same versions folder,
  // where each file is named after its version and so moves with an update.
  if (path == current.path) return true;
  const auto mine = versioned_folder(*this);
  // `mine` is tested first because two empty optionals compare equal, which would accept two
  // unrelated paths.
  return mine && mine == versioned_folder(current);
}

const util::json::Record<Configuration>& json_record(util::json::Tag<Configuration>) {
  static const auto record = util::json::Record<Configuration>("Configuration")
                                 .required("agents", &Configuration::agents)
                                 .optional("defaultAgent", &Configuration::default_agent);
  return record;
}

const util::json::Record<Fingerprint>& json_record(util::json::Tag<Fingerprint>) {
  static const auto record = util::json::Record<Fingerprint>("Fingerprint")
                                 .defaulted("accountId", &Fingerprint::account_id)
                                 .optional("checkedAt", &Fingerprint::checked_at)
                                 .required("kind", &Fingerprint::kind)
                                 .required("path", &Fingerprint::path)
                                 .required("version", &Fingerprint::version)
                                 .required("status", &Fingerprint::status)
                                 .required("method", &Fingerprint::method);
  return record;
}

const util::json::Record<Saved>& json_record(util::json::Tag<Saved>) {
  static const auto record = util::json::Record<Saved>("Saved")
                                 .required("configuration", &Saved::configuration)
                                 .required("verified", &Saved::verified);
  return record;
}

Store Store::load(const fs::path& path) {
  Store store;
  store.path_ = path;
  // Asking for one byte over the limit makes an oversized file detectable without reading it all:
  // 65,536 bytes pass, while 65,537 fail the size check below.
  const auto bytes = util::fs::read_at_most(path, kMaxConfigurationBytes + 1, "the configuration");
  if (!bytes) {
    store.error_ = kUnreadable;
    return store;
  }
  // A successful read that yields no contents is no error: the store stays empty but keeps its
  // path for later writes.
  if (!*bytes) return store;
  if ((*bytes)->size() > kMaxConfigurationBytes) {
    store.error_ = "Agent configuration is too large";
    return store;
  }
  auto saved = util::json::decode_text<Saved>(**bytes);
  if (!saved) {
    store.error_ = kUnreadable;
    return store;
  }
  if (auto valid = saved->configuration.validate(); !valid) {
    store.error_ = valid.error();
    return store;
  }
  if (saved->verified.size() > kMaxVerified ||
      std::ranges::any_of(saved->verified, [](const Fingerprint& print) {
        return !is_account_id(print.account_id);
      })) {
    store.error_ = "Invalid readiness cache";
    return store;
  }
  // Assigned only after every check, so a refused file contributes nothing to the store.
  store.saved_ = std::move(*saved);
  return store;
}

util::Status Store::write(const Saved& next) {
  if (!path_) {
    saved_ = next;
    error_.reset();
    return {};
  }
  const fs::path folder = path_->parent_path();
  // A bare file name such as `a.json` has an empty parent path and is refused here.
  if (folder.empty()) {
    error_ = "Invalid agent configuration path";
    return util::fail(*error_);
  }
  std::error_code ignored;
  // The result is ignored because a folder that is still absent makes the write below fail, and
  // that failure is reported.
  fs::create_directories(folder, ignored);
  const auto written = util::fs::atomic_write(*path_, util::json::to_text(next),
                                              "the agent configuration");
  if (!written) {
    error_ = "Could not save agent configuration";
    return util::fail(*error_);
  }
  // Replaced only once the file is written, so a failed write leaves `saved_` as it was before
  // this call.
  saved_ = next;
  error_.reset();
  return {};
}

util::Status Store::save(const Configuration& configuration) {
  if (auto valid = configuration.validate(); !valid) return valid;
  return write(Saved{configuration, saved_.verified});
}

void Store::observe_account(std::string_view account_id, const detection::DetectedCli& cli) {
  // The old entry goes even if the program now yields no fingerprint, so a stale observation
  // cannot survive, and `observed_` holds at most one entry per account and kind.
  std::erase_if(observed_, [&](const Fingerprint& print) {
    return print.account_id == account_id && print.kind == cli.kind;
  });
  if (auto print = Fingerprint::of(cli)) {
    print->account_id = std::string(account_id);
    observed_.push_back(std::move(*print));
  }
}

void Store::restore_account(std::string_view account_id, detection::DetectedCli& cli) {
  // Must run before any `set_status` below, so that the observation keeps the status as detected.
  observe_account(account_id, cli);
  std::optional<Fingerprint> current;
  for (const auto& print : observed_) {
    if (print.account_id == account_id && print.kind == cli.kind) current = print;
  }
  // An additional account always counts as in use; the default one counts only if an agent of this
  // kind is configured.
  const bool in_use = account_id != kDefaultAccount ||
                      std::ranges::any_of(saved_.configuration.agents, [&](const Selection& agent) {
                        return agent.kind == cli.kind;
                      });
  if (!saved_.verified.empty()) {
    if (current && std::ranges::any_of(saved_.verified, [&](const Fingerprint& print) {
          return print.same_program(*current);
        })) {
      // An exact match also includes the status, so a program recorded as signed out can match; it
      // then keeps its status and is not marked verified.
      if (cli.auth_status == AuthStatus::signedIn || cli.auth_status == AuthStatus::unknown) {
        cli.set_status(AuthStatus::signedIn);
        cli.test_verified = true;
      }
      return;
    }
    const bool recorded = std::ranges::any_of(saved_.verified, [&](const Fingerprint& print) {
      return print.kind == cli.kind && print.account_id == account_id;
    });
    // A recorded program that changed in some other way loses its entry. One that only moved to a
    // new version keeps it, because `can_reconnect` needs the old entry to recognise the update.
    if (recorded) {
      const bool updated = current && std::ranges::any_of(saved_.verified, [&](const Fingerprint& v) {
                             return v.update_of(*current);
                           });
      if (!updated) remember_account(account_id, cli, false);
    }
  }
  // Without a matching test, a detected sign-in is lowered to unknown. For example, a program
  // verified at 1.0 and now found at 1.1 ends up here, and `update_of` still accepts that status.
  if (in_use && cli.auth_status == AuthStatus::signedIn) cli.set_status(AuthStatus::unknown);
}

void Store::remember_account(std::string_view account_id, const detection::DetectedCli& cli,
                             bool verified) {
  Saved next = saved_;
  // Dropping the old entry first serves both cases: forgetting ends here, and a new success
  // replaces it instead of adding a duplicate.
  std::erase_if(next.verified, [&](const Fingerprint& print) {
    return print.account_id == account_id && print.kind == cli.kind;
  });
  if (verified) {
    std::optional<Fingerprint> print;
    const std::string cli_path = cli.path ? cli.path->string() : std::string();
    // The observation is preferred over a new fingerprint because the status in `cli` may have
    // been changed since detection. `same_program` compares the status, so the entry should hold
    // what detection itself reports.
    for (const auto& seen : observed_) {
      if (seen.account_id == account_id && seen.kind == cli.kind && cli.path &&
          seen.path == cli_path && seen.version == cli.version) {
        print = seen;
        break;
      }
    }
    if (!print) print = Fingerprint::of(cli);
    if (print) {
      print->account_id = std::string(account_id);
      print->checked_at = now_ms();
      next.verified.push_back(std::move(*print));
    }
  }
  // Set before writing, since `write` leaves `saved_` alone on failure and the result of the test
  // would be lost for this run.
  saved_.verified = next.verified;
  (void)write(next);
}

void Store::forget_account(std::string_view account_id) {
  Saved next = saved_;
  std::erase_if(next.verified,
                [&](const Fingerprint& print) { return print.account_id == account_id; });
  for (auto& agent : next.configuration.agents) {
    // The agent stays configured and falls back to the program's own sign-in, as an empty id means
    // the default account.
    if (agent.account_id == account_id) agent.account_id.reset();
  }
  std::erase_if(observed_, [&](const Fingerprint& print) { return print.account_id == account_id; });
  saved_.verified = next.verified;
  (void)write(next);
}

bool Store::can_reconnect(const detection::DetectedCli& cli) const {
  // A program already verified, or whose test has failed, is not offered.
  if (!cli.found || cli.test_verified || cli.test_error) return false;
  const auto& configuration = saved_.configuration;
  if (!configuration.default_agent || *configuration.default_agent != cli.kind) return false;
  if (std::ranges::none_of(configuration.agents, [&](const Selection& agent) {
        return agent.kind == cli.kind && agent.default_account();
      })) {
    return false;
  }
  const auto print = Fingerprint::of(cli);
  if (!print) return false;
  // Only default-account entries count, matching the agent check above. `update_of` needs a
  // different version, so an unchanged program gives false.
  return std::ranges::any_of(saved_.verified, [&](const Fingerprint& verified) {
    return verified.account_id == kDefaultAccount && verified.update_of(*print);
  });
}

}  // namespace agent::configuration
