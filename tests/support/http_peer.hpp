#pragma once

// A blocking HTTP/1.1 client for tests of the loopback servers: one kept-alive connection to
// 127.0.0.1, raw request bytes out (so a test can send exactly what it means to), one answer in.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace http_peer {

struct Reply {
  unsigned status = 0;  // 0 when the connection failed or closed without an answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One way of cutting pipelined requests into writes.
struct Cut {
  std::string name;
  // Where, in the requests written one after another, one write ends and the next begins.
  std::vector<std::size_t> at;
  bool pause = true;  // a moment between writes, so that the server reads them apart
};
// The cuts every pipelining test tries on `requests`: all in one write, one write per request,
// each head cut in two, each body cut in two (the write that ends it carrying the next head), and
// one byte per write.
std::vector<Cut> cuts_of(const std::vector<std::string>& requests);

// One kept-alive connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  // Writes the bytes as they are and reads one answer.
  Reply exchange(const std::string& bytes);
  // Writes the bytes as they are, answers not read (a pipelining client's half).
  void write(const std::string& bytes);
  // Reads the next answer.
  Reply read();
  // Writes the requests one after another, cut into writes as `cut` says, answers not read.
  void write_cut(const std::vector<std::string>& requests, const Cut& cut);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Idle connections to 127.0.0.1:port opened by a child process of the test and held until the
// value goes (the child's descriptors are not the test process's). With `renew`, the child opens a
// new connection in place of each one the server closes, as soon as it sees it closed.
class Flood {
 public:
  Flood(std::uint16_t port, int connections, bool renew = false);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // How many connections the child opened at first.
  int opened() const { return opened_; }
  // Closes the child's connections; returns how many it renewed until then.
  int stop();

 private:
  int pid_ = -1;
  int hold_ = -1;    // the write end of the pipe the child waits on
  int report_ = -1;  // the read end of the pipe the child reports on
  int opened_ = 0;
  int renewed_ = 0;
};

// Opens `connections` connections to 127.0.0.1:port, all of them before any writes; then each
// writes `request` and reads one answer. The answers' statuses, in the order of the connections.
std::vector<unsigned> at_once(std::uint16_t port, const std::string& request, int connections);

// The CPU time this process has used so far (user and system); needs no descriptor.
double cpu_seconds();
// The least CPU the flood tests take an idle server to use over 2 s, as the figure measured is
// often next to nothing: a flooded server may use twice this. Built with the sanitizers, every
// allocation and memory access costs about three times as much, the server's share of a flood too
// (0.04 to 0.05 s over 2 s of a renewed flood here, 0.12 to 0.14 s under them), and so does
// this floor. ThreadSanitizer's cost is higher still (0.17 to 0.18 s under it).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double kIdleCpuFloor = 0.15;
#elif defined(__SANITIZE_THREAD__)
inline constexpr double kIdleCpuFloor = 0.2;
#else
inline constexpr double kIdleCpuFloor = 0.05;
#endif
// How many descriptors this process has open.
int open_descriptors();

// A POST to "/mcp" with these header lines ("Name: value"), and the body.
std::string post(const std::vector<std::string>& headers, const std::string& body,
                 const std::string& target = "/mcp", const std::string& method = "POST");

}  // namespace http_peer
