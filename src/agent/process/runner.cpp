/*
 * Starts child processes, collects their output and ends the whole process tree with the run.
 * spawn delivers a pidfd, the pipe ends and a marker; run_registered puts the child under a
 * ProcessTree and then waits at once for a pause, a new generation, and the end of both streams
 * together with the exit. Start and registration share one hold of the ProcessGroups lock, so a
 * pause cannot slip between them. Whichever wait ends first decides between a cancelled output and
 * a real one. The entry points at the end differ only in registration, observer, quietness and
 * time limit.
 */
#include "agent/process/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <mutex>
#include <variant>
#include <string>
#include <vector>

#include "agent/process/descendants.hpp"
#include "agent/sanitize.hpp"
#include "util/text/utf8.hpp"

extern char** environ;

namespace agent::process {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::posix::stream_descriptor;

constexpr std::string_view kCouldNotStart = "Could not start CLI";
constexpr std::string_view kNoProcessId = "CLI has no process ID";
constexpr std::string_view kOutputUnavailable = "CLI output unavailable";
constexpr std::string_view kCouldNotWait = "Could not wait for CLI";
constexpr std::chrono::milliseconds kTermGrace{100};

// Owns one descriptor and closes it when destroyed or reset; -1 means empty. Moving leaves -1
// behind, so a descriptor has one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // The exchange empties the source before reset runs, so even a self-move closes nothing and
    // puts the same value back.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller must close it or pass it to an owner.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A child as started: its process id (also its process-group id), a pidfd for it, the read ends
// of its output pipes (absent when quiet) and the marker its descendants carry.
struct Spawned {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
  std::string marker;
};

// The process id keeps markers of different running processes apart, the atomic counter those of
// one process, also across threads. The third marker made by process 4120 is "4120-3".
std::string next_marker() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Builds the "NAME=value" strings for the child. A name present in command.env hides the inherited
// entry even when it holds no value, which is how remove_env takes effect: with PATH set to
// "/opt/bin" and DEBUG removed, the result has the new PATH and no DEBUG.
std::vector<std::string> environment_for(const Command& command, const std::string& marker) {
  std::vector<std::string> out;
  if (command.clear_env) {
    for (const auto& [name, value] : command.env)
      if (value) out.push_back(name + "=" + *value);
    return out;
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // For an entry without "=", find gives npos and the whole text counts as the name.
    const auto name = text.substr(0, text.find('='));
    // The inherited marker is left out because this process may itself carry one; the child must
    // hold only the marker of its own run.
    if (command.env.contains(std::string(name)) || name == kRunMarkerVariable) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : command.env)
    if (value) out.push_back(name + "=" + *value);
  out.push_back(std::string(kRunMarkerVariable) + "=" + marker);
  return out;
}

// Reports `error` (an errno value) to the parent through the close-on-exec pipe and ends the
// child. Only system calls: this runs between fork and exec.
[[noreturn]] void child_failed(int pipe, int error) {
  // Repeats only when a signal interrupted the write. An int is far smaller than PIPE_BUF, so it
  // is written whole. _exit then skips the exit handlers and stdio buffers copied from the parent,
  // which must not run or be flushed twice.
  while (::write(pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of a forked start, between fork and exec: every value it touches was prepared
// by the parent before the fork.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report = -1;
  PreExecHook* hook = nullptr;
};

[[noreturn]] void forked_child(const ForkPlan& plan) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across an exec, so they are set back to the default here as well.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  // The parent blocked every signal before the fork, and a signal mask survives exec. It is
  // emptied only now, when no inherited handler can run any more.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A copy made by dup2 does not carry the close-on-exec flag, so the streams stay open in the
  // program.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0)
    child_failed(plan.report, errno);
  // A session of its own: its own process group too, and no controlling terminal.
  if (::setsid() < 0) child_failed(plan.report, errno);
  if (plan.dir && ::chdir(plan.dir) != 0) child_failed(plan.report, errno);
  if (plan.hook) {
    if (const int error = plan.hook->run(); error != 0) child_failed(plan.report, error);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  child_failed(plan.report, errno);
}

// Starts a command that carries a pre-exec hook: fork, the hook in the child, exec. Returns once
// the child has executed the program (its report pipe closed by the exec) or has failed before
// (the errno it reported; the child is then reaped).
util::Result<pid_t> fork_and_exec(const Command& command, char* const* argv, char* const* envp,
                                  int stdout_fd, int stderr_fd) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out;
  if (null_in.get() < 0) return util::fail(std::string(kCouldNotStart));
  // A quiet command arrives with -1 for both streams; one null-device descriptor then serves both.
  if (stdout_fd < 0 || stderr_fd < 0) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_out.get() < 0) return util::fail(std::string(kCouldNotStart));
    stdout_fd = stderr_fd = null_out.get();
  }
  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return util::fail(std::string(kCouldNotStart));
  UniqueFd report_read(report[0]), report_write(report[1]);
  // Converted before the fork because building the string may allocate, which the child must not
  // do. The string lives until this function returns, so plan.dir stays valid.
  const std::string dir = command.current_dir ? command.current_dir->string() : std::string();

  ForkPlan plan;
  plan.program = command.program.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.dir = command.current_dir ? dir.c_str() : nullptr;
  plan.stdin_fd = null_in.get();
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.report = report_write.get();
  plan.hook = command.pre_exec.get();

  // No handler of this process may run in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) forked_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Tested after the old mask is back, so a failed fork does not leave this thread with its
  // signals blocked.
  if (pid < 0) return util::fail(std::string(kCouldNotStart));
  // The parent must drop its own write end: as long as it is open, the read below never sees the
  // end of the pipe and would block after a successful exec.
  report_write.reset();

  int error = 0;
  std::size_t got = 0;
  // Gathers the bytes of one int, continuing after interrupted or short reads. No byte at all
  // before the end means that the exec closed the pipe.
  for (;;) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&error) + got,
                             sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof error) break;
  }
  // The child may still be on its way to _exit; the kill makes sure it ends, and waitpid removes
  // the zombie.
  if (got != 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return util::fail(std::string(kCouldNotStart));
  }
  return pid;
}

// Starts the command by posix_spawn, or by fork_and_exec when it has a hook. On success the caller
// owns a child that is not yet reaped and must see to its end; on failure the descriptors opened
// here are closed by their owners.
util::Result<Spawned> spawn(const Command& command) {
  // Needed before the start: orphaned descendants are then handed to this process, and
  // kill_marked_descendants, which searches downwards from this process, can still find them.
  become_subreaper();
  Spawned spawned;
  // A child from an empty environment carries no marker: it cannot start descendants to look for.
  if (!command.clear_env) spawned.marker = next_marker();
  std::array<int, 2> out{-1, -1}, err{-1, -1};
  // These locals close the parent's write ends when spawn returns. If they stayed open,
  // read_stream would never reach the end of a stream.
  UniqueFd out_write, err_write;
  if (!command.quiet) {
    if (::pipe2(out.data(), O_CLOEXEC) != 0) return util::fail(std::string(kCouldNotStart));
    spawned.out.reset(out[0]);
    out_write.reset(out[1]);
    if (::pipe2(err.data(), O_CLOEXEC) != 0) return util::fail(std::string(kCouldNotStart));
    spawned.err.reset(err[0]);
    err_write.reset(err[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Destroys both spawn objects on each return path below, including the failures.
  struct Release {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attributes;
    ~Release() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attributes);
    }
  } release{&actions, &attributes};

  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.quiet) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  }
  if (command.current_dir)
    ::posix_spawn_file_actions_addchdir_np(&actions, command.current_dir->c_str());

  // The child starts with no signal blocked and every signal at its default. Process group 0 in
  // the attributes makes it the leader of a new group whose id is its own pid, which signalling
  // -pid relies on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  // argv and envp below point into the strings of args and env, so neither vector may change or go
  // away before the child has started.
  const auto env = environment_for(command, spawned.marker);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The forked path does not use the spawn actions and attributes; forked_child sets up streams,
  // signals, group and folder itself.
  if (command.pre_exec) {
    auto forked = fork_and_exec(command, argv.data(), envp.data(), out_write.get(), err_write.get());
    if (!forked) return util::fail(forked.error());
    pid = *forked;
  } else if (::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(),
                           envp.data()) != 0) {
    return util::fail(std::string(kCouldNotStart));
  }
  spawned.pid = pid;
  // The child has not been reaped yet, so its pid cannot have been reused and the pidfd names the
  // right process even if it has already exited.
  spawned.pidfd.reset(::pidfd_open(pid, 0));
  if (pid <= 0 || spawned.pidfd.get() < 0) {
    // Without a pidfd the child could be neither awaited nor guarded, so it is killed and reaped
    // on the spot.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return util::fail(std::string(kNoProcessId));
  }
  return spawned;
}

// The guard of one started child. Destroying it kills the child's group and every descendant of
// the run, and clears the registration; a leader not yet reaped is handed to the reaper.
class ProcessTree {
 public:
  // Takes over the pidfd. groups is null for an unregistered run, and marker is empty for a child
  // started with clear_env.
  ProcessTree(pid_t pid, UniqueFd pidfd, std::string marker, std::shared_ptr<ProcessGroups> groups)
      : pid_(pid), pidfd_(std::move(pidfd)), marker_(std::move(marker)), groups_(std::move(groups)) {}
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Also runs when an error or a cancellation unwinds the coroutine. It takes the groups lock,
  // which is not recursive, so a tree must not be destroyed while its thread holds that lock.
  ~ProcessTree() {
    kill_all();
    if (groups_) {
      auto lock = groups_->lock_state();
      auto& current = groups_->current(lock);
      // Clears the entry only if it is this child's own; a registration of another child stays.
      if (current == pid_) current.reset();
    }
    // The reaper becomes the owner of the pidfd and closes it. Without this the killed leader
    // would remain a zombie.
    if (!reaped_) adopt_for_reaping(pidfd_.release());
  }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  void signal_group(int signal) {
    // Once reaped, the pid may be given to an unrelated process, so nothing is sent any more.
    // Before that, the group call reaches the members and the pidfd call the leader itself.
    if (reaped_) return;
    ::kill(-pid_, signal);
    ::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
  }

  // SIGKILL to the group and to every descendant that left it.
  void kill_all() {
    signal_group(SIGKILL);
    // This part works even after the leader is reaped, because descendants are found by their
    // environment and not by the leader's pid.
    if (!marker_.empty()) kill_marked_descendants(marker_);
  }

  // Reaps the leader once it has exited (after `kill_all`, so that its group id cannot be
  // reused while the group is signalled).
  std::optional<ExitStatus> reap() {
    // waitid has no WNOHANG here and would block the thread on a running child, so call this only
    // after exited() has answered true.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED) != 0)
      return std::nullopt;
    // From here on signal_group does nothing, and the destructor no longer hands the pidfd to the
    // reaper.
    reaped_ = true;
    ExitStatus status;
    // si_status has two meanings: after a normal exit with 3 it is the code 3, after a death by
    // SIGKILL it is the signal number 9.
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    return status;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  std::string marker_;
  std::shared_ptr<ProcessGroups> groups_;
  bool reaped_ = false;
};

// Completes when the child has exited (its pidfd becomes readable); the child is not reaped.
asio::awaitable<bool> exited(const ProcessTree& tree) {
  // The stream descriptor closes what it is given, so it gets a duplicate and the tree keeps its
  // own pidfd.
  const int fd = ::dup(tree.pidfd());
  if (fd < 0) co_return false;
  stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  boost::system::error_code error;
  co_await descriptor.async_wait(stream_descriptor::wait_read,
                                 asio::redirect_error(use_awaitable, error));
  // A cancelled wait must go on as an exception; returned as false it would look like a failed
  // wait.
  if (error == asio::error::operation_aborted)
    throw boost::system::system_error(error);
  co_return !error;
}

// Reads one stream to its end: every chunk to the observer, the last 64 KiB kept, the first
// non-blank line tracked.
asio::awaitable<CapturedStream> read_stream(UniqueFd fd, int index, StreamObserver* observer) {
  CapturedStream captured;
  // Without a pipe the result is empty, and the observer hears neither feed nor end for this
  // stream.
  if (fd.get() < 0) co_return captured;
  stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::string tail, line;
  bool line_found = false;
  std::array<char, kChunkBytes> buffer;
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(use_awaitable, error));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (n > 0) {
      const std::string_view chunk(buffer.data(), n);
      if (observer) observer->feed(index, chunk);
      for (std::size_t i = 0; i < chunk.size() && !line_found; ++i) {
        const char c = chunk[i];
        // Both characters end a line, so "\r\n" yields an extra empty line, which is dropped as
        // blank. For "\r\n  \nError: x\n" the first two lines are cleared and "Error: x" is kept.
        if (c == '\r' || c == '\n') {
          if (line.find_first_not_of(" \t\n\f\r") == std::string::npos) {
            line.clear();
          } else {
            line_found = true;
          }
          continue;
        }
        line += c;
        // Bounds the memory for a stream that sends no line end: the search stops here with what
        // has been gathered.
        if (line.size() >= kFirstLineBytes) line_found = true;
      }
      tail.append(chunk);
      // Drops the oldest bytes: with 65,000 kept and a chunk of 1,000, the length is 66,000 and
      // the first 464 go, leaving 65,536.
      if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    }
    if (error) break;  // the end, or a read error counted as the end
  }
  // Follows the last feed of this stream. Both streams are read side by side, so calls for index 0
  // and index 1 can alternate.
  if (observer) observer->end(index);
  // Also covers a last line that the stream ended without a line end.
  if (!line.empty())
    captured.first_line = sanitize::clean_line(util::text::well_formed(line),
                                               sanitize::kDiagnosticLimit);
  // The tail is cut by bytes, possibly inside a UTF-8 character, hence the pass through
  // well_formed.
  captured.text = util::text::well_formed(tail);
  co_return captured;
}

// Stops a started child: SIGTERM to the group, 100 ms, SIGKILL, then waits for the child's exit.
asio::awaitable<Output> cancel_tree(ProcessTree& tree) {
  tree.signal_group(SIGTERM);
  asio::steady_timer grace(co_await asio::this_coro::executor, kTermGrace);
  co_await grace.async_wait(use_awaitable);
  // Nothing reaps the leader during the grace time, so its pid still names this group even if
  // SIGTERM has already ended it.
  tree.kill_all();
  const bool gone = co_await exited(tree);
  // If the wait failed, the leader stays unreaped here and the tree's destructor passes it to the
  // reaper.
  if (gone) tree.reap();
  co_return Output::cancelled_output();
}

// Waits for the next pause.
asio::awaitable<void> paused(util::async::Watch<std::uint64_t>::Receiver waiter) {
  co_await waiter.changed();
}

// Waits until the generation moves on or its channel closes.
asio::awaitable<void> superseded_wait(Generation generation) {
  co_await generation.changed();
}

// Ends only by cancellation. It takes the place of the pause branch in a run without groups, so
// the combined wait keeps the same shape.
asio::awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

// Branches of a wait that were cancelled together throw one nested exception; the caller sees
// the first plain one (a cancellation, usually).
[[noreturn]] void rethrow_first(std::exception_ptr error) {
  // Only the nested kind is caught, and its first member is tried again; a plain exception leaves
  // the function unchanged.
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& several) {
    rethrow_first(several.first_exception());
  }
}

struct Finished {
  CapturedStream out;
  CapturedStream err;
  // False means that waiting for the exit failed, not that the program did; run_registered then
  // reports kCouldNotWait.
  bool exited = false;
};

asio::awaitable<Finished> finish(ProcessTree& tree, UniqueFd out, UniqueFd err,
                                 StreamObserver* observer) {
  using namespace asio::experimental::awaitable_operators;
  // The pipes are drained together, since a child blocked on one full pipe would never finish the
  // other. All three parts must end, so a descendant that keeps a pipe open prolongs the wait
  // beyond the leader's exit.
  try {
    auto [o, e, x] = co_await (read_stream(std::move(out), 0, observer) &&
                               read_stream(std::move(err), 1, observer) && exited(tree));
    co_return Finished{std::move(o), std::move(e), x};
  } catch (const asio::multiple_exceptions& several) {
    rethrow_first(several.first_exception());
  }
}

}  // namespace

// Runs one command from start to result. Without groups the run is neither registered nor
// pausable; without an observer the output is only captured. A refused or stopped run answers with
// a cancelled output, while an error stands for a failed start, absent pipes or a failed wait.
asio::awaitable<util::Result<Output>> run_registered(Command command, Generation generation,
                                                     std::shared_ptr<ProcessGroups> groups,
                                                     std::shared_ptr<StreamObserver> observer,
                                                     bool require_output) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<util::async::Watch<std::uint64_t>::Receiver> waiter;
  // Subscribed before the paused flag is tested, so a pause arriving after that test still wakes
  // the wait below.
  if (groups) waiter.emplace(groups->waiter());

  std::optional<ProcessTree> tree;
  UniqueFd out, err;
  {
    std::unique_lock<std::mutex> lock;
    if (groups) lock = groups->lock_state();
    // A second registered run is not queued: while another child holds the place, it is cancelled
    // at once.
    if (superseded(generation) || (groups && (groups->paused() || groups->current(lock))))
      co_return Output::cancelled_output();
    auto started = spawn(command);
    if (!started) co_return util::fail(started.error());
    if (groups) groups->current(lock) = started->pid;
    tree.emplace(started->pid, std::move(started->pidfd), std::move(started->marker), groups);
    out = std::move(started->out);
    err = std::move(started->err);
  }

  // Catches a pause or a new generation that arrived while the child was being started; pause()
  // sets its flag without waiting for the lock.
  if (superseded(generation) || (groups && groups->paused())) co_return co_await cancel_tree(*tree);
  if (require_output && (out.get() < 0 || err.get() < 0))
    co_return util::fail(std::string(kOutputUnavailable));

  // The waiter itself is moved into the pause branch; this copy can still tell afterwards whether
  // a pause has happened.
  std::optional<util::async::Watch<std::uint64_t>::Receiver> pause_seen = waiter;
  auto pause_branch = waiter ? paused(std::move(*waiter)) : forever();
  // The index follows the order of the branches: 0 for a pause, 1 for the generation, 2 for a
  // finished child.
  std::optional<std::variant<std::monostate, std::monostate, Finished>> ended;
  try {
    ended.emplace(co_await (std::move(pause_branch) || superseded_wait(generation) ||
                            finish(*tree, std::move(out), std::move(err), observer.get())));
  } catch (const asio::multiple_exceptions& several) {
    rethrow_first(several.first_exception());
  }
  // Branches that became ready together: a pause wins, then a new generation.
  if (ended->index() == 0 || (pause_seen && pause_seen->has_changed()))
    co_return co_await cancel_tree(*tree);
  // There is no grace time on this path: returning destroys the tree, which sends SIGKILL straight
  // away.
  if (ended->index() == 1 || superseded(generation)) co_return Output::cancelled_output();

  auto& finished = std::get<2>(*ended);
  tree->kill_all();
  const auto status = finished.exited ? tree->reap() : std::nullopt;
  if (!status) co_return util::fail(std::string(kCouldNotWait));
  // Reached only by a run that ended by itself; a cancelled one reports no exit status to the
  // observer.
  if (observer) observer->exited(*status);
  Output output;
  // The line break is added even when a stream was empty, so a silent program gives "\n". The
  // detail prefers the first line of standard error.
  output.text = finished.out.text + "\n" + finished.err.text;
  output.detail = finished.err.first_line ? finished.err.first_line : finished.out.first_line;
  output.success = status->success();
  co_return output;
}

asio::awaitable<util::Result<Output>> stream_registered(Command command, Generation generation,
                                                        std::shared_ptr<ProcessGroups> groups,
                                                        std::shared_ptr<StreamObserver> observer) {
  return run_registered(std::move(command), std::move(generation), std::move(groups),
                        std::move(observer), true);
}

// With no groups, only the generation or a cancellation by the caller can stop this run early.
asio::awaitable<util::Result<Output>> capture(Command command, Generation generation) {
  return run_registered(std::move(command), std::move(generation), nullptr, nullptr, true);
}

asio::awaitable<util::Result<Output>> capture_registered(Command command, Generation generation,
                                                         std::shared_ptr<ProcessGroups> groups) {
  return run_registered(std::move(command), std::move(generation), std::move(groups), nullptr,
                        true);
}

asio::awaitable<util::Result<Output>> quiet_registered(Command command, Generation generation,
                                                       std::shared_ptr<ProcessGroups> groups) {
  // spawn makes no pipes for a quiet command, so require_output has to be false below, or the run
  // would fail with kOutputUnavailable.
  command.quiet = true;
  return run_registered(std::move(command), std::move(generation), std::move(groups), nullptr,
                        false);
}

// Races the run against the clock and answers nothing when the limit passes first. The awaitable
// starts only when awaited, so the limit covers the start as well. The losing run is cancelled,
// and unwinding it destroys its ProcessTree, which kills the child.
asio::awaitable<std::optional<util::Result<Output>>> within(asio::awaitable<util::Result<Output>> run,
                                                           util::async::Clock::duration limit,
                                                           util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::variant<util::Result<Output>, std::monostate>> ended;
  try {
    ended.emplace(co_await (std::move(run) || clock.sleep_for(limit)));
  } catch (const asio::multiple_exceptions& several) {
    rethrow_first(several.first_exception());
  }
  if (ended->index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(*ended));
}

}  // namespace agent::process
