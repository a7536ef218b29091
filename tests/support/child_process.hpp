#pragma once

// A helper program run by a test as a child process: its standard output is read line by line,
// its standard input is an optional pipe, and it is stopped when the test lets go of it (the input
// closed, SIGTERM, then SIGKILL after 3 s). The child never outlives a test that crashed.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  // Runs `argv[0]` with `argv`; with `input`, the child's standard input is a pipe kept open
  // until the child is stopped. Throws when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, bool input = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's output without its newline; none when the child ended or wrote
  // no whole line within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Writes `line` and a newline to the child's input; false when there is no input or the child
  // no longer reads it.
  bool write_line(const std::string& line);
  // Closes the input, sends SIGTERM, waits at most 3 s, then kills. Idempotent.
  void stop();
  // SIGKILL at once, as a crash ends a process, and waits for it to end. Idempotent.
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
};

// The simulated exchange on free ports of 127.0.0.1, started with `arguments`; its first line of
// output gives the addresses.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(const std::vector<std::string>& arguments);

  const std::string& ws_url() const { return ws_url_; }
  const std::string& http_url() const { return http_url_; }
  const std::string& control_url() const { return control_url_; }

 private:
  ChildProcess child_;
  std::string ws_url_;
  std::string http_url_;
  std::string control_url_;
};

// The release peer (release_server.py) on a free port of 127.0.0.1: serves `release_file`
// gzip-compressed and signed, announced as `version`, as `scenario` says.
class ReleaseServerProcess {
 public:
  ReleaseServerProcess(const std::string& release_file, const std::string& scenario,
                       const std::string& version = "0.2.19");

  const std::string& manifest_url() const { return manifest_url_; }
  // The PEM of the certificate authority that signed the peer's certificate.
  const std::string& authority_pem() const { return authority_pem_; }
  // The updater's "pubkey" setting for the peer's signing key.
  const std::string& public_key() const { return public_key_; }
  const std::string& control_url() const { return control_url_; }

 private:
  ChildProcess child_;
  std::string manifest_url_;
  std::string authority_pem_;
  std::string public_key_;
  std::string control_url_;
};

}  // namespace test_support
