/*
 * Runs the process runner against real children: shell one-liners where exact output matters, and
 * the fake Codex where a process tree has to be stopped. The registered variants can be given a
 * ProcessGroups, which admits one run at a time and whose pause ends the current run and refuses
 * new ones. A change of the generation watch cancels a run as well. Both give an Output marked
 * cancelled, while a program that cannot start gives an error, and abandoning the coroutine gives
 * no result at all. The stop tests look up process ids to confirm that the processes are gone.
 */
#include "agent/process/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/support/agent_support.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::process::Command;
using agent::process::Output;
using agent::process::ProcessGroups;
using agent_test::ends;
using agent_test::fake;
using agent_test::run;
using agent_test::wait_for_pid;

// Lets a test state pipes, redirections and exit codes in one string.
Command sh(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.arg("-c").arg(std::move(script));
  return command;
}

// A turn of the fake Codex in the given scenario, through the login shell, logging to `log`.
Command fake_turn(const std::string& scenario, const std::filesystem::path& log) {
  auto command = agent::process::clean_command(fake("codex"));
  command.arg("exec").arg("--json").arg("prompt");
  // The stop tests look for the pid files of the fake's processes in this same folder.
  command.set_env("FAKE_AGENT_SCENARIO", scenario).set_env("FAKE_AGENT_LOG", log.string());
  return command;
}

// Each callback takes the mutex, so the recorder does not depend on which thread delivers a chunk,
// an end or the exit. Stream 0 is standard output and stream 1 standard error.
struct Recorder : agent::process::StreamObserver {
  std::mutex mutex;
  std::string bytes[2];
  std::vector<std::string> events;
  std::optional<int> exit_code;
  void feed(int stream, std::string_view chunk) override {
    std::lock_guard lock(mutex);
    // Holds for each delivery: longer output has to arrive in several chunks, which are joined
    // here.
    EXPECT_LE(chunk.size(), 4096u);
    bytes[stream] += chunk;
  }
  void end(int stream) override {
    std::lock_guard lock(mutex);
    events.push_back("end " + std::to_string(stream));
  }
  void exited(const agent::process::ExitStatus& status) override {
    std::lock_guard lock(mutex);
    exit_code = status.code;
    events.push_back("exited");
  }
};

class Runner : public testing::Test {
 protected:
  boost::asio::io_context context;
  util::async::Watch<std::uint64_t> generation{0};
  util_test::TempDir log;

  // Subscribes at the moment of the call, so the run starts against the current generation. Tests
  // that need an outdated receiver call the runner directly.
  util::Result<Output> capture(Command command) {
    return run(context, agent::process::capture(std::move(command), generation.subscribe()));
  }
};

struct OutputCase {
  const char* name;
  const char* script;
  // Standard output, a newline, then standard error. A silent program therefore gives "\n", and
  // "out\n" with "  err line\n" gives "out\n\n  err line\n".
  std::string text;
  // One line that sums up the run, trimmed and cleaned, or nothing if the program printed nothing.
  std::optional<std::string> detail;
  bool success;
};

class RunnerOutput : public Runner, public testing::WithParamInterface<OutputCase> {};

TEST_P(RunnerOutput, AssemblesTextDetailAndStatus) {
  const auto& c = GetParam();
  const auto output = capture(sh(c.script));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->text, c.text);
  EXPECT_EQ(output->detail, c.detail);
  EXPECT_EQ(output->success, c.success);
  EXPECT_FALSE(output->cancelled);
}

// The detail is the first line that is not blank, from standard error if it has one, else from
// standard output. Output made of spaces alone gives the fixed sentence, unlike no output.
// Cleaning affects the detail only: the token stays in the text but is masked in the detail. The
// invalid byte \377 becomes the three-byte UTF-8 replacement character.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerOutput,
    testing::Values(
        OutputCase{"silent", "exit 0", "\n", std::nullopt, true},
        OutputCase{"stdout_only", "printf '\\n  \\nfirst\\nsecond\\n'", "\n  \nfirst\nsecond\n\n",
                   "first", true},
        OutputCase{"stderr_wins", "echo out; echo '  err line' >&2; exit 3",
                   "out\n\n  err line\n", "err line", false},
        OutputCase{"blank_stderr_uses_stdout", "echo out; echo '   ' >&2; exit 1",
                   "out\n\n   \n", "out", false},
        OutputCase{"spaces_without_end", "printf '   '", "   \n",
                   "The CLI did not complete the check.", true},
        OutputCase{"cleaned_detail", "echo 'failed: token sk-abc' >&2; exit 1",
                   "\nfailed: token sk-abc\n", "failed:[redacted]", false},
        OutputCase{"invalid_utf8", "printf 'bad \\377\\n'", "bad \xef\xbf\xbd\n\n",
                   "bad \xef\xbf\xbd", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runner, KeepsTheLastSixtyFourKibibytesWhileTheObserverSeesEverything) {
  auto observer = std::make_shared<Recorder>();
  // 100,000 bytes of numbered lines, and a first line longer than 4,096 bytes on stderr.
  const auto output = run(context, agent::process::stream_registered(
                                       sh("seq 1 30000 | head -c 100000; "
                                          "head -c 5000 /dev/zero | tr '\\0' a >&2; exit 4"),
                                       generation.subscribe(), nullptr, observer));
  ASSERT_TRUE(output.has_value()) << output.error();
  // The observer gets all 100,000 bytes, while the kept text loses the first 100,000 - 65,536 =
  // 34,464. The 5,000 bytes of standard error are under the limit and stay whole.
  EXPECT_EQ(observer->bytes[0].size(), 100000u);
  EXPECT_EQ(observer->bytes[1], std::string(5000, 'a'));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing about 70 KB twice.
  EXPECT_TRUE(output->text ==
              observer->bytes[0].substr(100000 - 65536) + "\n" + observer->bytes[1]);
  // The long line is masked as an opaque word, cut at 4,096 bytes first.
  EXPECT_EQ(output->detail, "[redacted]");
  // Two stream ends and the exit. The ends may come in either order, so only the exit, which must
  // be last, is checked by position.
  ASSERT_EQ(observer->events.size(), 3u);
  EXPECT_EQ(observer->events.back(), "exited");
  EXPECT_EQ(observer->exit_code, 4);
  EXPECT_FALSE(output->success);
}

TEST_F(Runner, QuietRunsReadNothing) {
  auto groups = std::make_shared<ProcessGroups>();
  const auto output = run(context, agent::process::quiet_registered(
                                       sh("echo hidden; echo hidden >&2"),
                                       generation.subscribe(), groups));
  ASSERT_TRUE(output.has_value());
  // Both streams were written to, yet only the separating newline is left.
  EXPECT_EQ(output->text, "\n");
  EXPECT_TRUE(output->success);
}

TEST_F(Runner, EnvironmentFolderAndStandardInput) {
  // The form ${REMOVED-unset} prints "unset" only if the variable does not exist; an empty value
  // would print an empty line. The cat returns without output only because standard input is
  // already at its end, and otherwise the run would hang.
  auto command = sh("pwd; echo \"$ADDED\"; echo \"${REMOVED-unset}\"; cat; "
                    "test -n \"$VELTRANO_AGENT_RUN\" && echo marked");
  command.set_env("ADDED", "yes").remove_env("REMOVED");
  // REMOVED is then set in the test process itself, so the child would inherit it if remove_env
  // had no effect.
  command.current_dir = log.path();
  ::setenv("REMOVED", "present", 1);
  const auto output = capture(std::move(command));
  ::unsetenv("REMOVED");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, log.path().string() + "\nyes\nunset\nmarked\n\n");
}

TEST_F(Runner, AProgramThatCannotStartIsAnError) {
  Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(capture(missing).error(), "Could not start CLI");
  auto bad_folder = sh("true");
  // The shell itself exists, so here the folder alone prevents the start, with the same message as
  // for a missing program.
  bad_folder.current_dir = "/nonexistent/folder";
  EXPECT_EQ(capture(bad_folder).error(), "Could not start CLI");
}

TEST_F(Runner, LoginShellCommandRunsTheProgramWithItsFolderFirstOnPath) {
  auto command = agent::process::clean_command(fake("codex"));
  command.arg("--version");
  command.set_env("FAKE_AGENT_LOG", log.path().string());
  const auto output = capture(std::move(command));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->text, "codex-cli 0.164.0\n\n");
  const auto calls = agent_test::recorded_calls(log.path());
  // One record shows that the login shell ran the program exactly once. Its argument is at index
  // 1, after the program itself.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][1], "--version");
  EXPECT_EQ(calls[0]["env"]["FAKE_AGENT_LOG"], log.path().string());
}

TEST_F(Runner, ShellCommandsPutTheProgramFolderFirstOnPath) {
  // PATH belongs to the whole test process and is read while a command is built, so it is saved
  // here, changed before each build and put back at the end.
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const auto command = agent::process::login_shell_command("/opt/tools/codex", "/usr/bin/zsh");
  EXPECT_EQ(command.program, "/usr/bin/zsh");
  // The word after the script becomes $0, so "$@" starts at the program path. With exec the
  // program replaces the shell instead of running as its child.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-lc", R"(exec "$@")", "zsh", "/opt/tools/codex"}));
  EXPECT_EQ(command.env.at("PATH"), "/opt/tools:/usr/bin:/bin");
  ::unsetenv("PATH");
  // With no PATH to extend, the folder stands alone without a trailing colon, since an empty entry
  // would mean the current directory.
  EXPECT_EQ(agent::process::cli_shell("/opt/tools/codex", std::nullopt).env.at("PATH"), "/opt/tools");
  // A bare name has no folder to put first, so PATH is left out of the command's environment.
  EXPECT_FALSE(agent::process::cli_shell("codex", std::nullopt).env.contains("PATH"));
  ::setenv("PATH", saved.c_str(), 1);
}

struct ShellCase {
  std::optional<std::string> shell;
  std::string expected;
};

// SHELL counts only as an absolute path whose last part is exactly zsh or bash: "zsh" has no
// folder and "zsh5" is another name, so both get the default.
TEST(LoginShell, TakesZshOrBashFromShellElseTheSystemDefault) {
  // The expected default depends on the machine: zsh if it is executable there, else bash.
  const std::string fallback = ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash";
  for (const auto& c : std::vector<ShellCase>{{"/usr/bin/zsh", "/usr/bin/zsh"},
                                              {"/bin/bash", "/bin/bash"},
                                              {"/usr/bin/fish", fallback},
                                              {"zsh", fallback},
                                              {"/bin/zsh5", fallback},
                                              {std::nullopt, fallback}})
    EXPECT_EQ(agent::process::login_shell(c.shell), c.expected) << c.shell.value_or("(unset)");
}

TEST_F(Runner, CodexHomeIsPrintedBetweenNulBytes) {
  auto command = agent::process::codex_home_command(fake("codex"));
  command.set_env("CODEX_HOME", "/somewhere/codex");
  const auto output = capture(std::move(command));
  ASSERT_TRUE(output.has_value());
  // The length is given because the literal begins with a NUL, which would otherwise end it at
  // once: 16 characters of path and two NUL bytes make 18. A search is used since a login shell's
  // startup files may print around the marked value.
  EXPECT_NE(output->text.find(std::string("\0/somewhere/codex\0", 18)), std::string::npos);
}

TEST_F(Runner, ARunIsRefusedWhenItsGenerationMovedOn) {
  // Subscribed at generation 0 and outdated by the send that follows, before the run begins.
  auto receiver = generation.subscribe();
  generation.send(1);
  const auto output = run(context, agent::process::capture(sh("touch started"), receiver));
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->cancelled);
  // A refused run has fully empty text, whereas one that started and printed nothing would give
  // "\n".
  EXPECT_EQ(output->text, "");
  EXPECT_FALSE(output->detail.has_value());
}

TEST_F(Runner, PausedGroupsRefuseRegisteredRunsOnly) {
  auto groups = std::make_shared<ProcessGroups>();
  groups->pause();
  auto flag = log.path() / "started";
  const auto refused = run(context, agent::process::capture_registered(
                                        sh("touch " + flag.string()), generation.subscribe(),
                                        groups));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->cancelled);
  // The missing file shows that the child was not merely killed but never got to run.
  EXPECT_FALSE(std::filesystem::exists(flag));
  // The groups are still paused here. This run is not registered with them, so it goes ahead.
  const auto free = capture(sh("touch " + flag.string()));
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->success);
  groups->resume();
  EXPECT_FALSE(groups->paused());
}

// Resuming works only while the receiver's generation is current. Once it has moved on, a late
// resume by the holder of an old receiver must not undo a newer pause.
TEST_F(Runner, ResumeIfCurrentChecksTheGeneration) {
  ProcessGroups groups;
  groups.pause();
  auto receiver = generation.subscribe();
  EXPECT_TRUE(groups.resume_if_current(receiver));
  EXPECT_FALSE(groups.paused());
  groups.pause();
  generation.send(2);
  EXPECT_FALSE(groups.resume_if_current(receiver));
  EXPECT_TRUE(groups.paused());
}

// Each way a run can be stopped ends the whole tree: the leader that ignores SIGTERM, a
// grandchild that ignores it, and a descendant that left the group with setsid.
struct StopCase {
  const char* name;
  const char* scenario;
  const char* helper;  // the pid file of the process that must end
  const char* how;     // "pause", "generation", "abandon", "exit"
};

class RunnerStop : public Runner, public testing::WithParamInterface<StopCase> {};

TEST_P(RunnerStop, EndsEveryProcessOfTheRun) {
  const auto& c = GetParam();
  auto groups = std::make_shared<ProcessGroups>();
  // Must outlive the started coroutine, which writes through a pointer to it, and is therefore
  // declared first.
  std::optional<util::Result<Output>> result;
  util_test::Started started(
      context, util_test::store(agent::process::capture_registered(fake_turn(c.scenario, log.path()),
                                                                   generation.subscribe(), groups),
                                &result));
  const auto pid_file = log.path() / (std::string(c.helper) + ".pid");
  // The child is started by the coroutine, so the context has to be driven until the pid file
  // shows up. The wait_for_pid call that follows has no access to the context and could not do
  // that.
  for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i)
    context.run_for(std::chrono::milliseconds(5));
  const auto pid = wait_for_pid(pid_file);
  ASSERT_TRUE(pid.has_value()) << (result ? (*result ? (*result)->text : result->error()) : "running");
  const std::string how = c.how;
  // Exactly one way of stopping applies per case. For "exit" none does: the leader ends by itself
  // and the runner has to clean up what it left behind.
  if (how == "pause") groups->pause();
  if (how == "generation") generation.send(9);
  if (how == "abandon") started.cancel();
  // A real-time limit turns a stop that gets stuck into a failed test instead of an endless one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!started.outcome().done && std::chrono::steady_clock::now() < deadline)
    context.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started.outcome().done);
  // An abandoned coroutine is cut off before it can store a result, so its own outcome is checked.
  // The others finish normally and report through the Output.
  if (how == "abandon") {
    EXPECT_TRUE(started.outcome().aborted())
        << [&] {
             try {
               if (started.outcome().error) std::rethrow_exception(started.outcome().error);
             } catch (const std::exception& e) {
               return std::string(e.what());
             }
             return std::string("no error");
           }();
  } else {
    ASSERT_TRUE(result.has_value() && result->has_value());
    // A leader that exits by itself is not a cancelled run, even though a descendant still had to
    // be ended.
    EXPECT_EQ((*result)->cancelled, how != "exit");
    if (how == "exit") {
      EXPECT_TRUE((*result)->success);
    }
  }
  // The coroutine being done is not enough: the process named by the case must be gone, and the
  // registration released so that another run can start.
  EXPECT_TRUE(ends(*pid));
  EXPECT_FALSE(groups->current_pid().has_value());
}

// The helper column picks which process is checked, as the leader's end says nothing about a
// grandchild or a detached descendant.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerStop,
    testing::Values(StopCase{"pause_term_ignoring_leader", "ignore_term", "leader", "pause"},
                    StopCase{"generation_term_ignoring_leader", "ignore_term", "leader",
                             "generation"},
                    StopCase{"abandon_term_ignoring_leader", "ignore_term", "leader", "abandon"},
                    StopCase{"pause_grandchild", "grandchild", "grandchild", "pause"},
                    StopCase{"abandon_grandchild", "grandchild", "grandchild", "abandon"},
                    StopCase{"grandchild_left_after_exit", "grandchild_exit", "grandchild", "exit"},
                    StopCase{"pause_setsid", "setsid", "detached", "pause"},
                    StopCase{"generation_setsid", "setsid", "detached", "generation"},
                    StopCase{"abandon_setsid", "setsid", "detached", "abandon"},
                    StopCase{"setsid_left_after_exit", "setsid_exit", "detached", "exit"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runner, ASecondRegisteredRunIsRefusedWhileTheFirstRuns) {
  auto groups = std::make_shared<ProcessGroups>();
  std::optional<util::Result<Output>> first_result;
  util_test::Started first(
      context, util_test::store(agent::process::capture_registered(
                                    fake_turn("ignore_term", log.path()), generation.subscribe(), groups),
                                &first_result));
  for (int i = 0; i < 2000 && !std::filesystem::exists(log.path() / "leader.pid"); ++i)
    context.run_for(std::chrono::milliseconds(5));
  const auto leader = wait_for_pid(log.path() / "leader.pid");
  ASSERT_TRUE(leader.has_value());
  EXPECT_TRUE(groups->current_pid().has_value());
  // The groups hold one run at a time. A second one is refused as cancelled at once rather than
  // queued until the first ends.
  const auto second = run(context, agent::process::capture_registered(
                                       sh("true"), generation.subscribe(), groups));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->cancelled);
  // The leader would run on, so the test abandons it and drives the context until the stop is
  // complete before checking the process.
  first.cancel();
  while (!first.outcome().done) context.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ends(*leader));
}

// A pause that races with the start of a child either refuses the run or kills the child: no
// run outlives a pause.
TEST_F(Runner, APauseRacingAStartNeverLetsAChildSurvive) {
  // The pause comes after round * 150 microseconds, from 0 up to 2,850, so the rounds spread it
  // over the time before, during and after the start of the child.
  for (int round = 0; round < 20; ++round) {
    auto groups = std::make_shared<ProcessGroups>();
    std::optional<util::Result<Output>> result;
    // The context stops when it runs out of work in the round before, and without a restart
    // run_for would return immediately.
    context.restart();
    // The script writes its pid and then uses exec, so the number in the file is also that of the
    // long sleep.
    util_test::Started started(
        context, util_test::store(agent::process::capture_registered(
                                      sh("echo $$ > " +
                                         (log.path() / ("race" + std::to_string(round))).string() +
                                         "; exec sleep 1000"),
                                      generation.subscribe(), groups),
                                  &result));
    // Pausing from a second thread lets it fall in the middle of a start, which code on the
    // context's own thread could not do.
    std::thread pauser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
      groups->pause();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started.outcome().done && std::chrono::steady_clock::now() < deadline)
      context.run_for(std::chrono::milliseconds(1));
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    pauser.join();
    ASSERT_TRUE(started.outcome().done) << "round " << round;
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE((*result)->cancelled);
    std::ifstream in(log.path() / ("race" + std::to_string(round)));
    pid_t pid = 0;
    // No readable pid means the run was refused or was killed before its first line, so there is
    // no process to look for.
    if (in >> pid) {
      EXPECT_TRUE(ends(pid)) << "round " << round;
    }
    EXPECT_FALSE(groups->current_pid().has_value());
  }
}

}  // namespace

namespace {

// A pre-exec hook that records, in memory the parent prepared, that it ran, and answers `error`.
struct Hook : agent::process::PreExecHook {
  // In the initializer the name outside the parentheses is the member and the one inside is the
  // parameter.
  explicit Hook(int error) : error(error) {}
  // Zero lets the start continue. An error number makes it fail before the program is executed.
  int run() noexcept override { return error; }
  int error;
};

TEST_F(Runner, AForkedChildStartsFromAnEmptyEnvironmentInASessionOfItsOwn) {
  // The process is a session leader when its session id equals its own pid, which is what the test
  // on $$ compares. As above, cat ends only if standard input is at its end.
  auto command = sh("env | sort; test \"$(ps -o sid= -p $$)\" -eq $$ && echo leader; cat; pwd");
  command.program = "/bin/sh";
  // Besides the two variables set below, the expected output has only PWD. Neither INHERITED, set
  // in the test process, nor the run marker seen in the earlier environment test appears.
  command.clear_env = true;
  command.set_env("PATH", "/usr/bin:/bin").set_env("ONLY", "this");
  command.current_dir = log.path();
  command.pre_exec = std::make_shared<Hook>(0);
  ::setenv("INHERITED", "no", 1);
  const auto output = capture(std::move(command));
  ::unsetenv("INHERITED");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "ONLY=this\nPATH=/usr/bin:/bin\nPWD=" + log.path().string() +
                              "\nleader\n" + log.path().string() + "\n\n");
}

TEST_F(Runner, AHookThatFailsStartsNothingAndIsAnErrorToStart) {
  auto marker = log.path() / "ran";
  auto command = sh("touch '" + marker.string() + "'");
  command.pre_exec = std::make_shared<Hook>(EPERM);
  // The hook's error number does not show in the message: EPERM, EACCES and a program that does
  // not exist all give this text.
  EXPECT_EQ(capture(command).error(), "Could not start CLI");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A program that cannot be executed after the hook ran is the same error.
  command.program = "/nonexistent/program";
  // Answers 0, so this time the hook passes and executing the program is the step that fails.
  command.pre_exec = std::make_shared<Hook>(0);
  EXPECT_EQ(capture(command).error(), "Could not start CLI");
  // A registered run that failed to start leaves no registration behind.
  auto groups = std::make_shared<ProcessGroups>();
  command.pre_exec = std::make_shared<Hook>(EACCES);
  EXPECT_EQ(run(context, agent::process::capture_registered(command, generation.subscribe(), groups))
                .error(),
            "Could not start CLI");
  // A leftover registration would make the next registered run be refused as if this one were
  // still running.
  EXPECT_EQ(groups->current_pid(), std::nullopt);
}

}  // namespace
