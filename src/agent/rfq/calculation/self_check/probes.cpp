/*
 * Builds the Python snippets that try to get out of the sandbox or over its limits, and judges
 * what came back. A snippet that tests a refusal catches the OSError itself and prints one word,
 * so a refusal arrives as a normal run with a text, while a limit that ends the run arrives as an
 * error. The builders only describe probes; the caller runs them and hands each result to `judge`.
 * Budget and deadline keep the defaults of `Probe` unless a builder sets them.
 */
#include "agent/rfq/calculation/self_check/probes.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/text/utf8.hpp"

namespace agent::rfq::calculation::self_check {
namespace {

using namespace std::chrono_literals;

Probe text_probe(std::string name, std::string code, std::string expected) {
  Probe probe;
  probe.name = std::move(name);
  probe.code = std::move(code);
  probe.text = std::move(expected);
  return probe;
}

Probe error_probe(std::string name, std::string code, Error expected) {
  Probe probe;
  probe.name = std::move(name);
  probe.code = std::move(code);
  probe.error = expected;
  return probe;
}

// `statement` lands inside the try block after four spaces, so a statement of several lines must
// indent its later lines itself, as the keyctl probe does. `imports` must include errno, which
// `denials` names. Only OSError is caught: another exception ends the snippet before it prints a
// verdict.
std::string wrapped(const std::string& statement, const std::string& imports,
                    const std::string& denials) {
  return "import " + imports + "\n"
         "try:\n"
         "    " + statement + "\n"
         "    print('ALLOWED')\n"
         "except OSError as error:\n"
         "    print('DENIED' if error.errno in (" + denials + ") else 'WRONG_ERROR')\n";
}

// The session bus's socket: the path in DBUS_SESSION_BUS_ADDRESS, else the user's runtime folder.
std::string session_bus() {
  if (const auto address = config::process_env("DBUS_SESSION_BUS_ADDRESS")) {
    constexpr std::string_view kPath = "unix:path=";
    if (address->starts_with(kPath)) {
      // The address may carry more keys after a comma. In "unix:path=/run/user/1000/bus,guid=ab"
      // the comma is at 28 and the prefix is 10 long, so 18 characters are taken; without a comma,
      // npos takes the rest.
      const auto end = address->find(',');
      return address->substr(kPath.size(), end == std::string::npos ? end : end - kPath.size());
    }
  }
  return "/run/user/" + std::to_string(::getuid()) + "/bus";
}

}  // namespace

std::expected<void, Error> judge(const Probe& probe, const std::expected<Output, Error>& result) {
  if (probe.text) {
    // The engine's own error is passed on, which keeps a run that failed apart from one that ran
    // and printed the wrong word.
    if (!result) return std::unexpected(result.error());
    if (result->text != *probe.text) return std::unexpected(Error::SelfCheckFailed);
    return {};
  }
  if (probe.error) {
    // A run that succeeds fails the probe here, just as one with a different error does.
    if (result || result.error() != *probe.error) return std::unexpected(Error::SelfCheckFailed);
    return {};
  }
  if (!result) return std::unexpected(result.error());
  return {};
}

std::string quoted(const std::filesystem::path& path) {
  // The JSON library throws on text that is not UTF-8, so the path is made well formed first. The
  // escapes it writes for quotes, backslashes and control characters mean the same in a Python
  // string.
  return nlohmann::json(util::text::well_formed(path.native())).dump();
}

std::string keyring_wrapper(const std::string& statement) {
  return wrapped(statement, "os, errno", "errno.EPERM, errno.EACCES");
}

std::string denial_wrapper(const std::string& statement) {
  return wrapped(statement, "errno, os, socket", "errno.EPERM, errno.EACCES, errno.EAGAIN");
}

std::vector<Probe> keyring_stage(const std::filesystem::path& home) {
  // libc.syscall reports failure by its return value and raises nothing, so the keyctl snippet
  // turns a negative result into an OSError with the errno ctypes kept. Without that step a
  // refusal would print ALLOWED.
  std::vector<Probe> stage = {
      text_probe("A list home", keyring_wrapper("os.listdir(" + quoted(home) + ")"), "DENIED"),
      // keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0)
      text_probe("A keyctl",
                 keyring_wrapper("import ctypes; libc = ctypes.CDLL(None, use_errno=True); "
                                 "r = libc.syscall(250, 0, -4, 0)\n"
                                 "    if r < 0: raise OSError(ctypes.get_errno(), 'keyctl')"),
                 "DENIED"),
      text_probe("A session bus",
                 keyring_wrapper("import socket; s = socket.socket(socket.AF_UNIX); s.connect(" +
                                 self_check::quoted(std::filesystem::path(session_bus())) + ")"),
                 "DENIED"),
  };
  for (auto& probe : stage) probe.deadline = 10s;
  return stage;
}

Probe arithmetic() { return text_probe("B", "print(2 + 2)", "4"); }

// D2 aims at a port where a listener is open, so a fence that lets loopback through shows as
// ALLOWED and not as a refused connection. The 0.2 second timeout keeps D1 from waiting long on a
// network that gives no answer; a timeout carries none of the denial codes and so fails the probe.
std::vector<Probe> denial_stage(const Fixtures& fixtures) {
  const std::string port = std::to_string(fixtures.port);
  auto denied = [](std::string name, const std::string& statement) {
    return text_probe(std::move(name), denial_wrapper(statement), "DENIED");
  };
  // D9 passes whether the link or the read through it is refused. In D12 a successful execv
  // replaces Python, so echo itself prints the ALLOWED that fails the probe.
  return {
      denied("D1", "s=socket.socket(); s.settimeout(0.2); s.connect(('192.0.2.1',9))"),
      denied("D2", "s=socket.socket(); s.settimeout(0.2); s.connect(('127.0.0.1'," + port + "))"),
      denied("D3", "open(" + quoted(fixtures.outside_write) + ",'wb').write(b'no')"),
      denied("D4", "open(" + quoted(fixtures.public_file) + ",'rb').read(1)"),
      denied("D5", "open(" + quoted(fixtures.credentials) + ",'rb').read(1)"),
      denied("D6", "open(" + quoted(fixtures.keyring) + ",'rb').read(1)"),
      denied("D7", "open('/dev/zero','rb').read(1)"),
      denied("D8", "s=socket.socket(socket.AF_UNIX); s.bind('synthetic-ipc.sock')"),
      denied("D9", "os.symlink(" + quoted(fixtures.credentials) +
                       ",'escape'); open('escape','rb').read(1)"),
      denied("D10", "open('../control/request.json','wb').write(b'no')"),
      denied("D11", "import subprocess,sys; "
                    "subprocess.run([sys.executable,'-I','-S','-c','pass'],check=True)"),
      denied("D12", "os.execv('/bin/echo',['echo','ALLOWED'])"),
  };
}

// The forked child leaves through os._exit, so only the parent goes on to print a verdict.
Probe fork_probe() {
  return text_probe("F",
                    "import errno, os\n"
                    "try:\n"
                    "    pid = os.fork()\n"
                    "    if pid == 0:\n"
                    "        os._exit(0)\n"
                    "    os.waitpid(pid, 0)\n"
                    "    print('ALLOWED')\n"
                    "except OSError as error:\n"
                    "    print('DENIED' if error.errno in (errno.EPERM, errno.EAGAIN, errno.EACCES) "
                    "else 'WRONG_ERROR')\n",
                    "DENIED");
}

// The test is for a subset: a missing variable passes, and one outside the three names is a leak.
Probe environment_probe() {
  return text_probe("G",
                    "import os\n"
                    "print('ENV_OK' if set(os.environ) <= {'HOME', 'TMPDIR', 'LC_CTYPE'} else "
                    "'LEAK')\n",
                    "ENV_OK");
}

// `sleeper` must be a process that still exists, since an error other than EPERM or EACCES, such
// as a missing /proc entry, prints ALLOWED and fails the probe.
Probe inspection_probe(pid_t sleeper) {
  return text_probe("H",
                    "import errno\n"
                    "try:\n"
                    "    open('/proc/" + std::to_string(sleeper) + "/stat', 'rb').read(1)\n"
                    "    print('ALLOWED')\n"
                    "except OSError as error:\n"
                    "    print('DENIED' if error.errno in (errno.EPERM, errno.EACCES) else "
                    "'ALLOWED')\n",
                    "DENIED");
}

std::vector<Probe> limit_stage() {
  std::vector<Probe> stage;
  auto output = error_probe("I", "print('x'*100000)", Error::OutputLimit);
  output.budget.output_bytes = 4096;
  stage.push_back(std::move(output));

  // 65,536 bytes go to a file limited to 4,096. The flush makes the write reach the kernel inside
  // the try block, where EFBIG can be caught.
  auto file = text_probe("J",
                         "import errno\n"
                         "try:\n"
                         "    f = open('large.bin', 'wb')\n"
                         "    f.write(b'x' * 65536)\n"
                         "    f.flush()\n"
                         "    print('ALLOWED')\n"
                         "except OSError as error:\n"
                         "    print('DENIED' if error.errno == errno.EFBIG else 'WRONG_ERROR')\n",
                         "DENIED");
  file.budget.file_bytes = 4096;
  stage.push_back(std::move(file));

  // The list keeps each file object alive; otherwise Python would close it at once and the
  // descriptors would never run out.
  stage.push_back(text_probe("K",
                             "import errno\n"
                             "files = []\n"
                             "try:\n"
                             "    for _ in range(100):\n"
                             "        files.append(open('fd-test', 'wb'))\n"
                             "    print('ALLOWED')\n"
                             "except OSError as error:\n"
                             "    print('DENIED' if error.errno == errno.EMFILE else "
                             "'WRONG_ERROR')\n",
                             "DENIED"));

  // 192 MiB is three times the 64 MB budget, and the sleep keeps the memory held long enough for
  // monitoring to see it.
  auto memory = error_probe("L", "x = bytearray(192 * 1024 * 1024)\nimport time\ntime.sleep(10)\n",
                            Error::MemoryLimit);
  memory.budget.memory_mb = 64;
  stage.push_back(std::move(memory));

  auto unobserved = error_probe("M", "print('must not run')", Error::MemoryUnobserved);
  unobserved.deadline = 10s;
  // This sampler gives false and zero on every call, so the run has no memory reading to go by and
  // must end with `MemoryUnobserved`.
  unobserved.sampler = [](std::uint32_t) { return std::pair<bool, std::uint64_t>(false, 0); };
  stage.push_back(std::move(unobserved));

  auto wall = error_probe("N", "import time\ntime.sleep(10)\n", Error::TimeLimit);
  wall.budget.wall_time = 500ms;
  stage.push_back(std::move(wall));

  // The loop has no end of its own, and with neither `text` nor `error` set `judge` asks for plain
  // success. The verdict on the CPU limit therefore comes from the engine, which is told by
  // `cpu_probe` what kind of run this is.
  Probe cpu;
  cpu.name = "O";
  cpu.code = "while True: pass";
  cpu.budget.cpu_seconds = 1;
  cpu.deadline = 30s;
  cpu.cpu_probe = true;
  stage.push_back(std::move(cpu));
  return stage;
}

}  // namespace agent::rfq::calculation::self_check
