// The agent control's additional accounts: each account's detection and scope, the views the
// snapshot shows, the refresh of every account's sign-in state and the account test.

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/detection/detect.hpp"
#include "agent/probe/probe.hpp"
#include "agent/runner/command_line.hpp"
#include "agent/temp_folder.hpp"

namespace agent {
namespace account_control_file {

using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;

constexpr const char* kSignIn = "Open this account's terminal to sign in, then run Test.";
constexpr const char* kUnverified =
    "This account is unavailable: its directory or CLI isolation is not verified";
constexpr std::size_t kModelCacheLimit = 4 * 1024 * 1024;

// The first entry in list order wins. The result is a copy, so a caller can release clis_mutex_
// and go on using it.
std::optional<DetectedCli> first_of(const std::vector<DetectedCli>& clis, CliKind kind) {
  const auto it = std::ranges::find_if(clis, [&](const DetectedCli& cli) { return cli.kind == kind; });
  if (it == clis.end()) return std::nullopt;
  return *it;
}

// Takes the detection by value, so the caller's own copy keeps its status and message.
DetectedCli unknown_copy(DetectedCli cli, std::string message) {
  cli.set_status(AuthStatus::unknown);
  cli.message = std::move(message);
  return cli;
}

// The kind is part of the key because the id "default" stands for both the Claude and the Codex
// default account. The search reads the store directly; account_views holds configuration_mutex_
// around it.
std::optional<std::uint64_t> last_check(const configuration::Store& store, std::string_view id,
                                        CliKind kind) {
  for (const auto& print : store.saved().verified) {
    if (print.account_id == id && print.kind == kind) return print.checked_at;
  }
  return std::nullopt;
}

}  // namespace account_control_file

using namespace account_control_file;

// Pairs an additional account's detection with its validated scope, or gives the sentence that
// says why it cannot be used. accounts_mutex_ is held throughout and clis_mutex_ is taken inside
// it, so code that needs both must keep this order. What is returned is owned by the caller and
// stays valid after the locks are gone.
util::Result<std::pair<DetectedCli, accounts::Scope>> AgentControl::account_cli(std::string_view id) {
  const std::lock_guard accounts_lock(accounts_mutex_);
  const accounts::Account* account = accounts_.find(id);
  if (account == nullptr) return util::fail("Account unavailable");
  std::optional<DetectedCli> base;
  {
    const std::lock_guard lock(clis_mutex_);
    base = first_of(clis_, account->kind);
  }
  if (!base) return util::fail("CLI unavailable");
  // Claude accounts stop here, which is why the scope below can be asked for with the Codex kind.
  if (account->kind == CliKind::claude) return util::fail(accounts::kClaudeUnavailable);
  if (!base->found || base->version != accounts::kAuditedCodex) {
    return util::fail(accounts::kCodexNotAudited);
  }
  auto scope = accounts_.scope(id, CliKind::codex);
  if (!scope) return std::unexpected(scope.error());
  const auto present = scope->check_auth_file();
  if (!present) return std::unexpected(present.error());
  DetectedCli detection;
  const auto& stored = accounts_.detections();
  const auto it = stored.find(std::string(id));
  // A stored detection counts only for the same executable path and version. After the CLI is
  // moved or upgraded, the base detection is used instead with its status set to unknown, so an
  // old sign-in result is not carried over.
  if (it != stored.end() && it->second.path == base->path && it->second.version == base->version) {
    detection = it->second;
  } else {
    detection = *base;
    detection.set_status(AuthStatus::unknown);
  }
  // A missing auth file overrides even a stored signed-in status.
  if (!*present) {
    detection.set_status(AuthStatus::signedOut);
    detection.message = kSignIn;
  }
  return std::pair{std::move(detection), std::move(*scope)};
}

// Lists the two default accounts first, Claude then Codex, and then the registry's accounts in
// their own order. An account whose directory fails its checks still gets a row, marked as not
// ready.
std::vector<accounts::View> AgentControl::account_views() {
  // Taken before the two locks below, so detected() does not run under them.
  const auto clis = detected();
  const std::lock_guard accounts_lock(accounts_mutex_);
  const std::lock_guard configuration_lock(configuration_mutex_);
  std::vector<accounts::View> out;
  for (const CliKind kind : {CliKind::claude, CliKind::codex}) {
    out.push_back(accounts::View::make("default", kind, "Default account", first_of(clis, kind),
                                       last_check(configuration_, "default", kind)));
  }
  for (const auto& account : accounts_.accounts()) {
    const auto& stored = accounts_.detections();
    const auto it = stored.find(account.id);
    std::optional<DetectedCli> detection;
    if (it != stored.end()) detection = it->second;
    auto view = accounts::View::make(account.id, account.kind, account.label, detection,
                                     last_check(configuration_, account.id, account.kind));
    std::optional<std::string> failure;
    const auto scope = accounts_.scope(account.id, account.kind);
    // Only an invalid scope or a failed check is a failure here. An auth file that is simply
    // absent leaves the stored detection's message and status in place.
    if (!scope) {
      failure = scope.error();
    } else if (const auto present = scope->check_auth_file(); !present) {
      failure = present.error();
    }
    if (failure) {
      view.message = *failure;
      view.ready = false;
      view.auth_status = AuthStatus::unknown;
    }
    out.push_back(std::move(view));
  }
  return out;
}

// Detects each account's sign-in again and records the outcome in the configuration store and in
// the registry. It works from a copy of the account list and takes each mutex in a short block, so
// none is held across the co_await. If an account is removed meanwhile, Registry::update ignores
// its result.
boost::asio::awaitable<void> AgentControl::refresh_account_detection() {
  std::vector<accounts::Account> accounts;
  {
    const std::lock_guard lock(accounts_mutex_);
    accounts = accounts_.accounts();
  }
  for (const auto& account : accounts) {
    std::optional<DetectedCli> base;
    {
      const std::lock_guard lock(clis_mutex_);
      base = first_of(clis_, account.kind);
    }
    if (!base) continue;
    // A Result needs some value at construction; this empty failure is overwritten in the locked
    // block below.
    util::Result<accounts::Scope> scope = util::fail(std::string());
    {
      const std::lock_guard lock(accounts_mutex_);
      scope = accounts_.scope(account.id, account.kind);
    }
    DetectedCli result;
    bool detected_sign_in = false;
    // Sign-in is detected only for a Codex CLI of the audited version with a valid scope. All
    // other accounts are recorded as unknown.
    if (scope && account.kind == CliKind::codex && base->found &&
        base->version == accounts::kAuditedCodex) {
      const auto present = scope->check_auth_file();
      if (!present) {
        result = unknown_copy(*base, present.error());
      } else {
        result = co_await detection::detect_account(*base, *scope);
        detected_sign_in = true;
      }
    } else {
      result = unknown_copy(*base, kUnverified);
    }
    {
      // The configuration lock is released before the accounts lock is taken, so this function
      // does not nest the two.
      const std::lock_guard lock(configuration_mutex_);
      if (detected_sign_in) {
        configuration_.restore_account(account.id, result);
      } else {
        configuration_.remember_account(account.id, result, false);
      }
    }
    const std::lock_guard lock(accounts_mutex_);
    accounts_.update(account.id, result);
  }
  // Runs after the loop, when the last iteration's accounts lock has been released.
  restore_configured_agent();
}

namespace account_control {
namespace {

namespace asio = boost::asio;

// One limit for the whole inner test, readiness prompt and sign-in check together, not for each
// step.
constexpr std::chrono::seconds kTestLimit{180};
constexpr const char* kNeedsCatalog =
    "This account needs its own CLI model catalog. Open its CLI once before testing.";
constexpr const char* kCancelled = "Account test was cancelled. Check sign-in, then Test again.";

// Ends the account test however it stops: the set-up processes are killed and testing ends.
class AccountTestSession {
 public:
  // Create this only after resume_if_current succeeds, because the destructor pauses the groups
  // again.
  explicit AccountTestSession(std::shared_ptr<AgentControl> control) : control_(std::move(control)) {
    control_->change([](Settings& settings) { settings.testing = true; });
  }
  AccountTestSession(const AccountTestSession&) = delete;
  AccountTestSession& operator=(const AccountTestSession&) = delete;
  ~AccountTestSession() {
    control_->setup_groups()->pause();
    control_->change([](Settings& settings) { settings.testing = false; });
  }

 private:
  std::shared_ptr<AgentControl> control_;
};

// The account's model cache, read as a private regular file of at most 4 MiB.
util::Result<std::string> model_cache(const accounts::Scope& scope) {
  // A missing auth file and a failed check give the same sentence as a missing catalog.
  const auto present = scope.check_auth_file();
  if (!present || !*present) return util::fail(kNeedsCatalog);
  const auto path = scope.home / "models_cache.json";
  struct stat entry {};
  // lstat does not follow links, so a symbolic link fails the regular-file test even when its
  // target is a regular file. The size is tested before anything is read into memory.
  if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) ||
      static_cast<std::size_t>(entry.st_size) > kModelCacheLimit) {
    return util::fail(kNeedsCatalog);
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size is tested again because the file may have grown since lstat.
  if (in.bad() || bytes.size() > kModelCacheLimit) return util::fail(kNeedsCatalog);
  return bytes;
}

// Waits until the generation moves on or its channel closes.
asio::awaitable<void> superseded_wait(process::Generation generation) {
  // Checked before waiting, so a generation that is already out of date ends the wait at once.
  if (process::superseded(generation)) co_return;
  co_await generation.changed();  // a new value, or the channel closed
}

// The inner test: catalog, readiness prompt, then the sign-in check watched by the generation.
asio::awaitable<util::Result<DetectedCli>> inner_test(std::shared_ptr<AgentControl> control,
                                                      DetectedCli detection, accounts::Scope scope,
                                                      std::filesystem::path dir,
                                                      process::Generation generation,
                                                      util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The steps run in order and the first failure ends the test, so no prompt is sent without a
  // usable catalog. The restricted catalog is made with dir, which belongs to test_account and
  // must outlive this coroutine.
  const auto bytes = model_cache(scope);
  if (!bytes) co_return util::fail(bytes.error());
  const auto catalog = runner::restrict_catalog_bytes(*bytes, dir);
  if (!catalog) co_return util::fail(catalog.error());
  std::optional<std::filesystem::path> restricted = *catalog;
  std::optional<accounts::Scope> account = scope;
  auto readiness = probe::execute_account_detailed(detection, restricted, account, generation,
                                                   control->setup_groups());
  const auto failed = co_await std::move(readiness);
  // A set value means the readiness prompt failed. Its detail is replaced by a fixed sentence.
  if (failed) co_return util::fail("Account test failed. Check its CLI sign-in and try again.");
  if (process::superseded(generation)) co_return util::fail(kCancelled);
  // Named first: the race's operands are built outside the co_await expression.
  auto watch = superseded_wait(generation);
  auto check = detection::detect_account(detection, scope, clock);
  // The first to finish wins and the other is cancelled: index 0 is the watch, index 1 the sign-in
  // check.
  auto raced = co_await (std::move(watch) || std::move(check));
  // The second condition covers a check that finished first although the generation had moved on
  // by then.
  if (raced.index() == 0 || process::superseded(generation)) co_return util::fail(kCancelled);
  auto signed_in = std::get<1>(std::move(raced));
  if (signed_in.auth_status != AuthStatus::signedIn) {
    co_return util::fail("Account sign-in could not be confirmed. Check sign-in, then Test again.");
  }
  co_return signed_in;
}

}  // namespace

// Tests one account and returns the new snapshot. A refusal before the race returns an error and
// records nothing. Once the race has run, failure, timeout and cancellation are recorded on the
// account as well, and the caller gets a snapshot, not an error.
asio::awaitable<util::Result<nlohmann::json>> test_account(std::shared_ptr<AgentControl> control,
                                                           std::string id,
                                                           process::Generation generation,
                                                           util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // try_lock refuses a second setup at once instead of queueing it. The permit is a local, so it
  // is kept until this coroutine ends.
  auto permit = control->setup_permit().try_lock();
  if (!permit) co_return util::fail("Agent setup is already running");
  if (control->run_in_progress()) co_return util::fail("Wait for the current agent run before testing");
  auto found = control->account_cli(id);
  if (!found) co_return util::fail(found.error());
  auto [detection, scope] = std::move(*found);
  // Reopens the process groups only while this generation is current, so a cancelled request
  // cannot start processes.
  if (!control->setup_groups()->resume_if_current(generation)) {
    co_return util::fail("Account test cancelled");
  }
  // Held by pointer so that it can be ended before the snapshot is taken. On an early return, such
  // as a failed temporary folder, its destructor still clears testing.
  auto session = std::make_unique<AccountTestSession>(control);
  auto dir = TempFolder::create("Could not prepare account test");
  if (!dir) co_return util::fail(dir.error());

  auto inner = inner_test(control, detection, scope, dir->path(), generation, clock);
  auto limit = clock.sleep_for(kTestLimit);
  auto raced = co_await (std::move(inner) || std::move(limit));
  bool success = false;
  // Starts from the detection before the test, so a failed test keeps the known path and version.
  DetectedCli recorded = detection;
  std::string message;
  // Index 1 is the timer. Otherwise the inner result is inspected, and a success that was
  // superseded in the meantime is still reported as cancelled.
  if (raced.index() == 1) {
    message = "Account test timed out";
  } else if (auto tested = std::get<0>(std::move(raced)); !tested) {
    message = tested.error();
  } else if (process::superseded(generation)) {
    message = kCancelled;
  } else {
    success = true;
    recorded = std::move(*tested);
    message = "Account test succeeded";
  }
  control->with_configuration([&](configuration::Store& store) {
    if (success) store.observe_account(id, recorded);
    store.remember_account(id, recorded, success);
  });
  recorded.set_status(success ? AuthStatus::signedIn : AuthStatus::unknown);
  // View::make shows an account as ready only with both signed_in and test_verified, so a failed
  // test withdraws readiness that an earlier one gave.
  recorded.test_verified = success;
  recorded.message = message;
  control->with_accounts([&](accounts::Registry& registry) { registry.update(id, recorded); });
  // Ends the session first, so the snapshot below shows testing as false and the processes are
  // stopped before the temporary folder goes out of scope.
  session.reset();
  control->restore_configured_agent();
  co_return control->snapshot();
}

}  // namespace account_control
}  // namespace agent
