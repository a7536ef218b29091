/*
 * Starts helper programs as child processes, talks to them over pipes and ends them. The two
 * server wrappers each own one child: they start a Python script, wait for its first line of
 * output, parse it as JSON and copy the addresses out of it. They read no output after that line,
 * and the child is stopped when the wrapper is destroyed. The process id and both pipe ends are
 * set to -1 when unused, which is what lets the ending functions run more than once.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

std::vector<std::string> with_program(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(VELTRANO_SOURCE_DIR) + "/tools/sim-exchange/sim-exchange"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, bool input) {
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of every program executed later. If another child inherited
  // the write end, the reader would not see the end of output when this child dies. The copies
  // made by dup2 below do not carry the flag, so the child keeps its standard streams.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The pointer array is built before the fork because allocating is not async-signal-safe. It
  // points into `argv`, which is held by value and must not change before the exec.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    if (input) ::dup2(in[0], STDIN_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
  if (input) {
    ::close(in[0]);
    in_ = in[1];
  }
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.front());
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is searched before the pipe is polled, so one read can serve several calls. If
    // "a\nb\nc" arrives at once, this call returns "a", the next returns "b", and "c" waits for
    // its newline.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the deadline decides whether to
    // give up.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ChildProcess::write_line(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    // A pipe may take part of the text, so the loop goes on from the first unwritten byte.
    const ssize_t got = ::write(in_, text.data() + written, text.size() - written);
    if (got <= 0) return false;
    written += static_cast<std::size_t>(got);
  }
  return true;
}

void ChildProcess::kill() {
  // Killed before its input closes: the end of the input would start an orderly end.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the id may be given to another process, so it is forgotten before anything
    // could signal it again.
    pid_ = -1;
  }
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

void ChildProcess::stop() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  // 300 tries 10 ms apart make the 3 s. With WNOHANG, waitpid gives 0 while the child still runs
  // and its id once it has been reaped.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments)
    : child_(with_program(arguments)) {
  const auto line = child_.read_line(std::chrono::seconds(20));
  // This also covers a program that could not be executed: the child exits with 127 and its output
  // ends. `child_` is already built, so throwing here still stops it.
  if (!line) throw std::runtime_error("the simulated exchange did not start");
  const auto urls = nlohmann::json::parse(*line);
  ws_url_ = urls.at("EXCHANGE_WS_URL");
  http_url_ = urls.at("EXCHANGE_HTTP_URL");
  control_url_ = urls.at("CONTROL_URL");
}

}  // namespace test_support

namespace test_support {

ReleaseServerProcess::ReleaseServerProcess(const std::string& release_file,
                                           const std::string& scenario, const std::string& version)
    : child_({"/usr/bin/python3", std::string(VELTRANO_SOURCE_DIR) + "/tests/support/release_server.py",
              "--release", release_file, "--version", version, "--scenario", scenario}) {
  const auto line = child_.read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the release peer did not start");
  const auto started = nlohmann::json::parse(*line);
  manifest_url_ = started.at("manifest_url");
  public_key_ = started.at("public_key");
  control_url_ = started.at("control_url");
  // The peer sends the path of the certificate file, not its text; the contents are copied here,
  // so later use does not need the file.
  std::ifstream authority(started.at("authority").get<std::string>());
  std::stringstream pem;
  pem << authority.rdbuf();
  authority_pem_ = pem.str();
}

}  // namespace test_support
