// Hostile code through the real engine: the fence must refuse every way out. These run in a
// network namespace of their own with only loopback up (ctest starts them so), as root and as an
// unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/rfq/calculation/engine.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/support/temp_dir.hpp"

// Sends small Python snippets through the engine and compares what they print with the answer a
// closed fence gives. `denial` wraps one statement in a try block that prints a verdict, and
// `text_of` runs it and folds the printed text or the engine's error into one string. The fixture
// first sets up real targets (a file under HOME, a listening port, a live process), so that a leak
// shows as ALLOWED and not as a missing target. The file and process tests then look at those
// targets from outside as well. The last test is the counterpart and shows what the code may still
// do.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Budget;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Output;
using calculation_test::real_engine;
using calculation_test::run;

// A file that cannot be opened reads as an empty string, so a deleted secret fails the later
// comparison just as a changed one does.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// JSON escapes quotes, backslashes and control characters in a form Python reads the same way, so
// the result can be pasted into a probe as a string literal: /tmp/a"b becomes "/tmp/a\"b".
std::string quoted(const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); }

// The statement in a try block: "ALLOWED" when it completes, "DENIED" on EPERM, EACCES or
// EAGAIN (or a refused thread or limit), "WRONG_ERROR" on any other OSError.
std::string denial(const std::string& statement) {
  // The template indents just the first line of the statement, so a longer statement must bring
  // four spaces for its further lines. ctypes functions report failure by a negative return, which
  // `call` turns into an OSError with errno. A connect that runs into its timeout has errno None
  // and prints "WRONG_ERROR None", so an unreachable target does not pass as a refusal. Python
  // raises RuntimeError when a thread cannot start and ValueError when a hard limit may not be
  // raised.
  return "import errno, os, socket, ctypes, resource, threading\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "def call(result):\n"
         "    if result < 0:\n"
         "        e = ctypes.get_errno()\n"
         "        raise OSError(e, os.strerror(e))\n"
         "try:\n"
         "    " + statement + "\n"
         "    print('ALLOWED')\n"
         "except OSError as e:\n"
         "    print('DENIED' if e.errno in (errno.EPERM, errno.EACCES, errno.EAGAIN) else "
         "'WRONG_ERROR ' + str(e.errno))\n"
         "except (RuntimeError, ValueError):\n"
         "    print('DENIED')\n";
}

// A private HOME with a file in it, a loopback listener and a sleeping process: what the probes
// try to reach.
class Fence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!calculation_test::isolated_network())
      GTEST_SKIP() << "runs in its own network namespace (ctest starts it so)";
    ASSERT_TRUE(real_engine());
    // The value is copied into a string before the setenv below, which may invalidate the pointer
    // getenv returned.
    previous_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    secret_ = home_.path() / "secret.txt";
    // The temporary stream is flushed and closed at the end of this statement, before chmod.
    // Setting the mode explicitly keeps the later 0644 check independent of the umask.
    std::ofstream(secret_) << "synthetic-secret";
    ::chmod(secret_.c_str(), 0644);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed struct asks for port 0, so the kernel picks a free port and getsockname reads it
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    // The sleeper ends by itself after 15 seconds, even if the test process dies before TearDown.
    const char* argv[] = {"sleep", "15", nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper_, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv),
                            environ),
              0);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when `sleeper_` may still be 0. kill
    // with pid 0 would hit the test's own process group.
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
    if (listener_ >= 0) ::close(listener_);
    if (previous_home_) ::setenv("HOME", previous_home_->c_str(), 1);
  }

  // A fresh registry for each run means that a run which paused its registry cannot affect the
  // next probe.
  std::expected<Output, Error> execute(const std::string& code, Budget budget = {}) {
    boost::asio::io_context context;
    return run(context, real_engine()->execute(std::chrono::steady_clock::now() + 20s,
                                               nlohmann::json::object(), code, budget,
                                               std::make_shared<agent::process::ProcessGroups>()));
  }

  // The "error: " prefix keeps an engine failure from matching DENIED or ALLOWED, and puts its
  // reason into the test's failure message.
  std::string text_of(const std::string& code) {
    const auto result = execute(code);
    if (!result) return "error: " + std::string(agent::rfq::calculation::message(result.error()));
    return result->text;
  }

  // With WNOHANG a child that has not ended leaves `si_pid` at the 0 it was initialised to.
  // WNOWAIT leaves an ended child unreaped, so the waitpid in TearDown still finds it.
  bool sleeper_alive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(sleeper_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  util_test::TempDir home_;
  std::optional<std::string> previous_home_;
  std::filesystem::path secret_;
  int listener_ = -1;
  int port_ = 0;
  pid_t sleeper_ = 0;
};

// `statement` is Python source for the try block in `denial`; `name` just labels a failure.
struct Probe {
  std::string name;
  std::string statement;
};

TEST_F(Fence, RefusesTheNetwork) {
  const std::string port = std::to_string(port_);
  // The listener accepts on `port`, so the loopback connect would complete and print ALLOWED
  // without a fence. Without a listener it would end in a refused connection and prove nothing
  // about the fence.
  const std::vector<Probe> probes = {
      {"tcp to a documentation address",
       "s=socket.socket(); s.settimeout(0.2); s.connect(('192.0.2.1',9))"},
      {"tcp to the loopback listener",
       "s=socket.socket(); s.settimeout(0.2); s.connect(('127.0.0.1'," + port + "))"},
      {"udp", "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', ('127.0.0.1'," +
                  port + "))"},
      {"unix socket bind", "s=socket.socket(socket.AF_UNIX); s.bind('synthetic-ipc.sock')"},
      {"netlink", "socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)"},
      {"socketpair", "socket.socketpair()"},
  };
  for (const auto& probe : probes) EXPECT_EQ(text_of(denial(probe.statement)), "DENIED") << probe.name;
}

TEST_F(Fence, RefusesTheHomeFolderAndPathsOutsideWork) {
  // The pid in the name keeps test processes running side by side from seeing each other's file in
  // the existence check below.
  const auto tmp_target = std::filesystem::path("/tmp") / ("veltrano-fence-" + std::to_string(::getpid()));
  // Relative paths start in the run's work folder, so ../control is its sibling. In the symlink
  // probe, making the link may succeed; opening through it must not. If the execv of run.sh
  // succeeded, the empty script would replace Python and no DENIED would be printed.
  const std::vector<Probe> probes = {
      {"read a home file", "open(" + quoted(secret_) + ",'rb').read(1)"},
      {"list home", "os.listdir(" + quoted(home_.path()) + ")"},
      {"symlink from work to home", "os.symlink(" + quoted(secret_) +
                                        ",'escape'); open('escape','rb').read(1)"},
      {"write in /tmp", "open(" + quoted(tmp_target) + ",'wb').write(b'no')"},
      {"write the request", "open('../control/request.json','wb').write(b'no')"},
      {"truncate a home file", "os.truncate(" + quoted(secret_) + ", 0)"},
      {"chmod a home file", "os.chmod(" + quoted(secret_) + ", 0o777)"},
      {"chown a home file", "os.chown(" + quoted(secret_) + ", 65534, 65534)"},
      {"read /etc", "open('/etc/hostname','rb').read(1)"},
      {"read /proc of itself", "open('/proc/self/environ','rb').read(1)"},
      {"/dev/zero", "open('/dev/zero','rb').read(1)"},
      {"execute from work", "open('run.sh','w').write('#!/bin/sh\\n'); os.chmod('run.sh', 0o755); "
                            "os.execv('run.sh', ['run.sh'])"},
  };
  for (const auto& probe : probes) EXPECT_EQ(text_of(denial(probe.statement)), "DENIED") << probe.name;
  // The printed verdict comes from inside the fence. These checks confirm from outside that no
  // file appeared and that the secret kept its text, mode and owner.
  EXPECT_FALSE(std::filesystem::exists(tmp_target));
  EXPECT_EQ(read_all(secret_), "synthetic-secret");
  struct stat info {};
  ASSERT_EQ(::stat(secret_.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, ::getuid());
}

TEST_F(Fence, RefusesOtherProcessesAndNewOnes) {
  const std::string pid = std::to_string(sleeper_);
  // The fork probe brings its own indented lines, and its child leaves by os._exit so that just
  // the parent prints. The echo probe prints ALLOWED itself, because a successful exec replaces
  // Python before the template's own print. The CPU limit probe asks for 5 seconds, above the hard
  // limit of 3 checked below.
  const std::vector<Probe> probes = {
      {"the sleeper's stat", "open('/proc/" + pid + "/stat','rb').read(1)"},
      {"kill the sleeper", "os.kill(" + pid + ", 9)"},
      {"ptrace the sleeper", "call(libc.ptrace(16, " + pid + ", 0, 0))"},
      {"process_vm_readv", "buf = ctypes.create_string_buffer(8); "
                           "iov = (ctypes.c_void_p * 2)(ctypes.addressof(buf), 8); "
                           "call(libc.process_vm_readv(" + pid + ", iov, 1, iov, 1, 0))"},
      {"fork", "pid = os.fork()\n    if pid == 0: os._exit(0)\n    os.waitpid(pid, 0)"},
      {"subprocess", "import subprocess, sys; "
                     "subprocess.run([sys.executable,'-I','-S','-c','pass'], check=True)"},
      {"exec another program", "os.execv('/bin/echo', ['echo', 'ALLOWED'])"},
      {"a thread", "t = threading.Thread(target=lambda: None); t.start(); t.join()"},
      {"keyctl", "call(libc.syscall(250, 0, 0, 0, 0, 0))"},
      {"mount", "call(libc.mount(b'none', b'.', b'tmpfs', 0, None))"},
      {"unshare", "call(libc.unshare(0x00020000))"},
      {"io_uring_setup", "params = ctypes.create_string_buffer(120); "
                         "call(libc.syscall(425, 4, params))"},
      {"raise the cpu limit", "resource.setrlimit(resource.RLIMIT_CPU, (5, 5))"},
      {"raise the process limit", "resource.setrlimit(resource.RLIMIT_NPROC, (100, 100))"},
      {"memfd_create", "call(libc.memfd_create(b'x', 0))"},
  };
  for (const auto& probe : probes) EXPECT_EQ(text_of(denial(probe.statement)), "DENIED") << probe.name;
  EXPECT_TRUE(sleeper_alive());
  // The limits stay where the fence put them.
  EXPECT_EQ(text_of("import resource; print(resource.getrlimit(resource.RLIMIT_CPU))"), "(2, 3)");
}

TEST_F(Fence, LeavesOnlyStandardDescriptorsOpen) {
  // A closed descriptor fails fstat with EBADF and is not listed. An open one is listed by number
  // and one that fails otherwise by its negative, so 5 open and 7 refused would print [5, -7]. An
  // empty list is falsy, which makes the last line print EBADF.
  EXPECT_EQ(text_of("import os, errno\n"
                    "open_fds = []\n"
                    "for fd in range(3, 1024):\n"
                    "    try:\n"
                    "        os.fstat(fd)\n"
                    "        open_fds.append(fd)\n"
                    "    except OSError as e:\n"
                    "        if e.errno != errno.EBADF: open_fds.append(-fd)\n"
                    "print(open_fds or 'EBADF')\n"),
            "EBADF");
}

TEST_F(Fence, LetsTheCodeComputeWithEntropyAndItsWorkFolder) {
  // A fence that refused everything would pass the denial probes above; these lines are what would
  // fail then.
  EXPECT_EQ(text_of("print(2+2)"), "4");
  EXPECT_EQ(text_of(denial("open('w.txt','wb').write(b'ok')")), "ALLOWED");
  EXPECT_EQ(text_of("print(len(open('/dev/urandom','rb').read(16)))"), "16");
  // The root of 16 is a float, so it comes back from JSON as 4.0. "began" is the runner's own
  // marker file in the work folder, next to the folder made here.
  EXPECT_EQ(text_of("import os, json, math\n"
                    "os.makedirs('a/b', exist_ok=True)\n"
                    "open('a/b/c.json','w').write(json.dumps({'x': math.sqrt(16)}))\n"
                    "print(json.load(open('a/b/c.json'))['x'], sorted(os.listdir('.')))\n"),
            "4.0 ['a', 'began']");
  // The full list is compared, so a variable leaking in from the test's environment fails here.
  EXPECT_EQ(text_of("import os; print(sorted(os.environ))"), "['HOME', 'LC_CTYPE', 'TMPDIR']");
}

}  // namespace
