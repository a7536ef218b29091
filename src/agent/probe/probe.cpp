/*
 * Tests whether an installed command-line agent answers, by sending it a fixed prompt and looking
 * for the reply OK in its JSON output. test_agent_mode holds the setup permit, marks the program
 * as testing and races test_body against a time limit. test_body asks through the tester and,
 * after a plain process failure, detects the program again and may ask once more. The result then
 * goes into the detection list under its mutex. An empty TestOutcome means success throughout, and
 * a superseded generation turns any result into a cancellation.
 */
#include "agent/probe/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agent/runtime_control.hpp"
#include "agent/detection/detect.hpp"
#include "agent/process/runner.hpp"
#include "agent/runner/command_line.hpp"
#include "agent/runner/detectors.hpp"
#include "agent/sanitize.hpp"
#include "agent/temp_folder.hpp"

namespace agent::probe {
namespace {

using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;
using Category = detection::TestErrorCategory;

constexpr std::string_view kCancelled = "Check cancelled.";
constexpr std::string_view kNotCompleted = "The CLI did not complete the check.";

// Reasons may hold raw program output, so they are cleaned and limited in length before they are
// kept.
Failure failure(std::string_view reason, Category category) {
  return {sanitize::clean_line(reason, sanitize::kDiagnosticLimit), category};
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return {};
  // The last search cannot fail, because a character other than white space has been found
  // already. For "  OK\n", first is 2 and the last match 3, so the length is 3 - 2 + 1 = 2.
  return std::string(text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1));
}

// Reads the output as one JSON object per line and skips lines that are not. One matching line is
// enough, and later lines do not revoke it. The reply must be exactly OK after trimming, so "OK."
// does not count.
bool answered_ok(CliKind kind, std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop after that line has
    // been handled.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // With false as the third argument, bad JSON gives a discarded value instead of an exception,
    // so ordinary log lines between the events do no harm.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    // Gives null for a missing key and for a value that is not a string. The pointer refers into
    // the parsed object and is valid only while that object lives, here one pass of the loop.
    const auto string_at = [](const nlohmann::json& object, const char* key) -> const std::string* {
      const auto it = object.find(key);
      return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* type = string_at(value, "type");
    if (!type) continue;
    if (kind == CliKind::codex && *type == "item.completed") {
      const auto item = value.find("item");
      if (item == value.end() || !item->is_object()) continue;
      const auto* item_type = string_at(*item, "type");
      const auto* reply = string_at(*item, "text");
      if (item_type && *item_type == "agent_message" && reply && trim(*reply) == "OK") return true;
    }
    if (kind == CliKind::claude && *type == "result") {
      const auto error = value.find("is_error");
      // Only an is_error that is true rules the line out; a missing one counts as no error.
      if (error != value.end() && *error == true) continue;
      const auto* reply = string_at(value, "result");
      if (reply && trim(*reply) == "OK") return true;
    }
  }
  return false;
}

// The status is left out on purpose: a list entry must still match its earlier copy after its
// status has changed. A new version or path makes it a different program.
bool same_program(const DetectedCli& a, const DetectedCli& b) {
  return a.kind == b.kind && a.path == b.path && a.version == b.version;
}

// The guard of a running test: when it ends, the agent's process groups are paused (killing
// whatever the test left), a record still testing becomes unknown with the category Cancelled,
// and the setup mark is cleared (with the configured agent, when the tested program is not
// signed in).
class TestSession {
 public:
  TestSession(std::shared_ptr<RuntimeControl> control, DetectedCli record)
      : control_(std::move(control)), record_(std::move(record)) {}
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;
  // Needed after a new detection: with the old path or version the destructor would not find the
  // replaced entry, and that entry would stay in testing.
  void retarget(DetectedCli record) { record_ = std::move(record); }
  ~TestSession() {
    control_->setup_groups()->pause();
    // Stays false when no entry matches, so a configured agent equal to the tested program is also
    // removed when that program has left the list.
    bool signed_in = false;
    {
      std::lock_guard lock(control_->detection_mutex());
      for (auto& cli : control_->detected_programs()) {
        if (!same_program(cli, record_)) continue;
        if (cli.auth_status == AuthStatus::testing) {
          cli.set_status(AuthStatus::unknown);
          cli.test_error = Category::Cancelled;
        }
        signed_in = cli.signed_in;
        break;
      }
    }
    const auto record = record_;
    // Called after the detection lock is released. The change captures by reference, so it works
    // on the local copy of the record and the local sign-in flag.
    control_->change([&](Settings& settings) {
      if (!signed_in && settings.cli && same_program(*settings.cli, record))
        settings.cli.reset();
      settings.testing = false;
    });
  }

 private:
  std::shared_ptr<RuntimeControl> control_;
  DetectedCli record_;
};

// Gives the setup permit back at the end.
struct Permit {
  // An empty pointer is allowed and gives nothing back.
  std::shared_ptr<RuntimeControl> control;
  ~Permit() {
    if (control) control->give_setup_permit();
  }
};

// The session and the tested record are references into the caller's frame and must outlive this
// coroutine. Both are updated when the program is detected again, so the caller files the result
// under the program that was asked last.
boost::asio::awaitable<TestOutcome> test_body(std::shared_ptr<CliDetector> detector,
                                              process::Generation generation,
                                              std::shared_ptr<TestCli> tester,
                                              std::shared_ptr<RuntimeControl> control,
                                              TestSession& session, DetectedCli& tested) {
  const auto groups = control->setup_groups();
  if (!groups->resume_if_current(generation)) co_return failure(kCancelled, Category::Cancelled);
  control->set_setup(tested.kind, SetupStage::asking);
  auto outcome = co_await tester->detailed(tested, generation, groups);
  // Only a Process failure is worth a second try. Success, a usage limit, a failed sign-in or a
  // configuration error is returned as it is, and without a detector there is no retry.
  if (!outcome || outcome->category != Category::Process || !detector) co_return outcome;

  if (process::superseded(generation)) co_return failure(kCancelled, Category::Cancelled);
  control->set_setup(tested.kind, SetupStage::retrying);
  auto fresh = co_await detector->detect(tested.kind);
  if (process::superseded(generation)) co_return failure(kCancelled, Category::Cancelled);
  // When the program is no longer found, the first failure is kept, since it says more than a
  // second attempt could.
  if (!fresh || !fresh->found) co_return outcome;
  {
    std::vector<DetectedCli> list;
    {
      std::lock_guard lock(control->detection_mutex());
      list = control->detected_programs();
    }
    std::erase_if(list, [&](const DetectedCli& cli) { return cli.kind == tested.kind; });
    // The list gets a copy marked as testing, while tested keeps the status just detected, which
    // decides below whether a second question makes sense.
    auto installed = *fresh;
    installed.set_status(AuthStatus::testing);
    list.push_back(installed);
    control->update_detection_mode(std::move(list), false);
  }
  tested = *fresh;
  session.retarget(tested);
  // An unclear sign-in state still gets its second try; the statuses not named here fall through
  // to the authentication failure below.
  if (fresh->auth_status == AuthStatus::signedIn || fresh->auth_status == AuthStatus::unknown ||
      fresh->auth_status == AuthStatus::testing) {
    if (!groups->resume_if_current(generation)) co_return failure(kCancelled, Category::Cancelled);
    control->set_setup(tested.kind, SetupStage::asking);
    co_return co_await tester->detailed(tested, generation, groups);
  }
  co_return failure("CLI sign-in is required. Check setup and try again.", Category::Authentication);
}

}  // namespace

boost::asio::awaitable<std::optional<detection::DetectedCli>> InstalledDetector::detect(CliKind kind) {
  co_return co_await detection::detect(kind, detection::Environment::of_process());
}

boost::asio::awaitable<std::optional<Category>> TestCli::run(DetectedCli record,
                                                             process::Generation generation,
                                                             std::shared_ptr<process::ProcessGroups> groups) {
  // Only the category is passed on and the reason is dropped; no category means that the check
  // succeeded.
  const auto outcome = co_await detailed(std::move(record), std::move(generation), std::move(groups));
  if (!outcome) co_return std::nullopt;
  co_return outcome->category;
}

boost::asio::awaitable<TestOutcome> CliTester::detailed(DetectedCli record,
                                                        process::Generation generation,
                                                        std::shared_ptr<process::ProcessGroups> groups) {
  // This folder holds the restricted catalog, so it must stay until the check has ended. The
  // co_await in the return statement keeps the frame, and with it the folder, alive that long.
  auto folder = TempFolder::create("Could not prepare the CLI check.");
  if (!folder) co_return failure(folder.error(), Category::Configuration);
  std::optional<std::filesystem::path> catalog;
  if (record.kind == CliKind::codex) {
    auto restricted = co_await runner::restricted_catalog_for_account(folder->path(), generation,
                                                                      std::nullopt, record, groups);
    // Asked before the catalog result is examined, so a cancelled preparation is not reported as a
    // configuration error.
    if (process::superseded(generation)) co_return failure(kCancelled, Category::Cancelled);
    if (!restricted)
      co_return failure("Could not prepare the restricted model catalog.", Category::Configuration);
    catalog = *restricted;
  }
  co_return co_await execute_account_detailed(std::move(record), catalog, std::nullopt,
                                              std::move(generation), std::move(groups));
}

boost::asio::awaitable<TestOutcome> execute_account_detailed(
    DetectedCli record, std::optional<std::filesystem::path> catalog,
    std::optional<accounts::Scope> scope, process::Generation generation,
    std::shared_ptr<process::ProcessGroups> groups) {
  // The program runs in a folder of its own, separate from the one in which CliTester prepares the
  // catalog.
  auto folder = TempFolder::create("Could not prepare the CLI check.");
  if (!folder) co_return failure(folder.error(), Category::Configuration);
  auto command = runner::isolated_account_command(record, folder->path(), catalog, nullptr, kPrompt,
                                                  std::nullopt, scope, std::nullopt);
  if (!command) co_return failure(command.error(), Category::Configuration);
  const auto ran = co_await process::capture_registered(std::move(*command), std::move(generation),
                                                        std::move(groups));
  if (!ran) co_return failure(ran.error(), Category::Process);
  const auto& output = *ran;
  if (output.cancelled) co_return failure(kCancelled, Category::Cancelled);

  std::optional<Category> category;
  std::string_view fallback = kNotCompleted;
  // The order of these tests decides the category. A usage limit comes first, even after a
  // successful exit, as it would otherwise appear as unexpected output. Signs of a failed sign-in
  // are looked for only when the program failed.
  if (runner::usage_limit(record.kind, output.text)) {
    category = Category::UsageLimit;
  } else if (output.success) {
    if (answered_ok(record.kind, output.text)) co_return std::nullopt;
    category = Category::UnexpectedOutput;
    fallback = "The CLI did not return OK.";
  } else if (runner::auth_failure(record.kind, output.text)) {
    category = Category::Authentication;
    fallback = "The CLI could not authenticate.";
  } else {
    // The hints are in lower case, so ASCII capitals in the output are lowered before the search.
    // "Unknown option --x" thus matches "unknown option" and turns the category from Process into
    // Configuration.
    std::string lower = output.text;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    category = Category::Process;
    for (const char* hint :
         {"unknown option", "unexpected argument", "invalid config", "configuration", "unrecognized"})
      if (lower.find(hint) != std::string::npos) category = Category::Configuration;
  }
  // The detail from the process wins over the general sentence; the category is the same either
  // way.
  co_return failure(output.detail ? *output.detail : std::string(fallback), *category);
}

boost::asio::awaitable<util::Result<nlohmann::json>> test_agent_mode(
    std::shared_ptr<CliDetector> detector, process::Generation generation,
    std::shared_ptr<TestCli> tester, std::shared_ptr<RuntimeControl> control, CliKind kind,
    bool automatic, util::async::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!control->try_take_setup_permit()) co_return util::fail("A CLI test is already running");
  // From here on each refusal gives the permit back through this guard, so the checks below can
  // simply return.
  Permit permit{control};
  if (!control->notice_accepted())
    co_return util::fail("Accept the agent terms notice before testing");
  if (automatic && control->subscribe_settings().borrow()->paused)
    co_return util::fail("Resume after STOP before reconnecting the agent");
  if (control->run_in_progress())
    co_return util::fail("Wait for the current agent run before testing");

  std::optional<DetectedCli> tested;
  {
    std::lock_guard lock(control->detection_mutex());
    // A reference to the shared list, used only while the lock is held. The status is checked and
    // set to testing under the same lock, so nobody else who takes it can change the entry in
    // between.
    auto& list = control->detected_programs();
    const auto found = std::ranges::find_if(
        list, [&](const DetectedCli& cli) { return cli.kind == kind && cli.found; });
    if (found == list.end()) co_return util::fail("CLI not installed");
    if (automatic) {
      // The reconnect mark is asked for first, and when it is refused can_reconnect is not called.
      const bool first = control->take_reconnect_mark();
      if (!first || !control->can_reconnect(*found))
        co_return util::fail("Connect and run Test to check this CLI");
    }
    if (found->auth_status == AuthStatus::missing || found->auth_status == AuthStatus::rejected ||
        found->auth_status == AuthStatus::testing)
      co_return util::fail("Check CLI setup before testing");
    // Copied before the entry is marked, so tested keeps the status from before the test.
    tested = *found;
    found->set_status(AuthStatus::testing);
  }
  control->change([](Settings& settings) { settings.testing = true; });
  control->set_setup(kind, SetupStage::starting);

  TestOutcome outcome;
  {
    // The inner block sets the order: the result is filed while the guard lives, and the guard's
    // destructor then finds an entry still in testing only if no result reached it, for example
    // after an exception.
    TestSession session(control, *tested);
    std::optional<std::variant<TestOutcome, std::monostate>> ended;
    try {
      // The test and the timer race: index 0 holds the outcome, index 1 means that the time ran
      // out. test_body may replace the tested record during the wait, so the code below reads the
      // current one.
      ended.emplace(co_await (test_body(detector, generation, tester, control, session, *tested) ||
                              clock.sleep_for(kTestLimit)));
    } catch (const boost::asio::multiple_exceptions& several) {
      std::rethrow_exception(several.first_exception());
    }
    outcome = ended->index() == 0
                  ? std::get<0>(std::move(*ended))
                  : failure("The check timed out after three minutes.", Category::Timeout);
    // Overrides success as well: an answer that arrives after the generation was superseded must
    // not mark the program as signed in.
    if (process::superseded(generation)) outcome = failure(kCancelled, Category::Cancelled);

    {
      std::lock_guard lock(control->detection_mutex());
      for (auto& cli : control->detected_programs()) {
        // Only an entry that is still unknown or testing takes the result. A more definite status,
        // set by someone else during the test, is left as it is.
        if (!same_program(cli, *tested) ||
            (cli.auth_status != AuthStatus::unknown && cli.auth_status != AuthStatus::testing))
          continue;
        if (!outcome) {
          cli.set_status(AuthStatus::signedIn);
          cli.test_verified = true;
          cli.message = "Test succeeded \xc2\xb7 usable for this app session";
        } else {
          cli.set_status(AuthStatus::unknown);
          cli.test_error = outcome->category;
          // The tester is supplied by the caller, so its reason is cleaned here too. The text kept
          // in the entry is then cut to the shorter limit of 140.
          auto reason = sanitize::clean_line(outcome->reason, sanitize::kDiagnosticLimit);
          cli.test_reason = sanitize::clean_line(reason, 140);
          cli.message = "Test failed: " + std::string(detection::debug_name(outcome->category));
        }
        break;
      }
    }
    control->remember_account("default", *tested, !outcome);
    control->set_setup(kind, outcome ? SetupStage::failed : SetupStage::connected);
    if (!outcome) {
      // Looked up again instead of assumed from the outcome, because the loop above may have found
      // no entry to update. The notification follows after the lock is released.
      bool signed_in = false;
      {
        std::lock_guard lock(control->detection_mutex());
        for (const auto& cli : control->detected_programs())
          if (cli.kind == kind && cli.signed_in) signed_in = true;
      }
      if (signed_in) control->authentication_recovered(kind);
    } else if (outcome->category == Category::Authentication) {
      control->authentication_failed(kind);
    }
  }
  // Must come after the block above: by then the guard has cleared the testing mark and perhaps
  // the configured agent. The setup permit is still held here and goes back only when the
  // coroutine ends.
  control->restore_configured_agent();
  co_return control->snapshot();
}

}  // namespace agent::probe
