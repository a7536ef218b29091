/*
 * Gives tests a raw socket client, ways to cut pipelined requests into writes, a child process
 * that holds many connections, and process measurements. Client keeps the bytes it received beyond
 * one answer, so pipelined answers come out one per read, in order. Flood works through two pipes:
 * closing the first tells the child to end, and the second brings back two counts, first the
 * connections opened and later those renewed.
 */
#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <chrono>
#include <thread>

namespace http_peer {

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect the descriptor is -1, which turns writes into no-ops and makes reads
  // return status 0.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    // A server that stays silent for 30 s makes recv fail, which ends the read as a closed
    // connection would, instead of hanging the test.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;  // each write leaves at once, so that a test's cuts reach the server as cut
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Reply Client::exchange(const std::string& bytes) {
  write(bytes);
  return read();
}

void Client::write(const std::string& bytes) {
  if (fd_ < 0) return;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413) before reading everything
    sent += static_cast<std::size_t>(n);
  }
}

Reply Client::read() {
  Reply reply;
  if (fd_ < 0) return reply;
  const auto fill = [&] {
    char chunk[8192];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // Leftover bytes are searched first: when two pipelined answers arrived together, the second is
  // parsed from `pending_` without touching the socket.
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  const std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the code is at positions 9 to 11.
  reply.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    const auto end = head.find("\r\n", start + 2);
    const auto line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      reply.headers[name] = value;
    }
    start = end;
  }
  const auto length_header = reply.headers.find("content-length");
  // Framing rests on Content-Length alone; an answer without it is taken to have no body.
  const std::size_t length = length_header == reply.headers.end() ? 0 : std::stoul(length_header->second);
  while (pending_.size() < length) {
    // If the connection ends early, the reply keeps its status and headers, with the part of the
    // body that arrived.
    if (!fill()) break;
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, std::min(length, pending_.size()));
  return reply;
}

void Client::write_cut(const std::vector<std::string>& requests, const Cut& cut) {
  std::string all;
  for (const auto& one : requests) all += one;
  std::size_t from = 0;
  for (const auto at : cut.at) {
    // Offsets must ascend. One that would produce an empty write is skipped: for requests of 100
    // and 50 bytes cut at {0, 100}, the 0 is dropped and the writes are 100 and 50 bytes.
    if (at <= from || at >= all.size()) continue;
    write(all.substr(from, at - from));
    from = at;
    if (cut.pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  write(all.substr(from));
}

std::vector<Cut> cuts_of(const std::vector<std::string>& requests) {
  std::vector<std::size_t> starts, heads, bodies, bytes;
  std::size_t offset = 0;
  for (const auto& one : requests) {
    starts.push_back(offset);
    // Each request must contain the blank line that ends its head. For a first request with a
    // 40-byte head and a 10-byte body, the head is cut at 20 and the body at 45, and the next
    // request starts at 50. Without a body, the cut falls at the end of the head.
    const auto head_end = one.find("\r\n\r\n") + 4;
    heads.push_back(offset + head_end / 2);
    bodies.push_back(offset + (head_end < one.size() ? head_end + (one.size() - head_end) / 2 : head_end));
    offset += one.size();
  }
  for (std::size_t i = 1; i < offset; ++i) bytes.push_back(i);
  return {{"one write", {}},
          {"one write per request", starts},
          {"heads cut in two", heads},
          {"bodies cut, each end with the next head", bodies},
          {"one byte per write", bytes, false}};
}

namespace {

// A new connection to 127.0.0.1:port (system calls only), or -1.
int connect_to(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Flood::Flood(std::uint16_t port, int connections, bool renew) {
  int hold[2];
  int report[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    return;
  }
  // Allocated before the fork: the child may only make system calls.
  std::vector<pollfd> watched(static_cast<std::size_t>(connections) + 1);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here: the test process has other threads.
    ::close(hold[1]);
    ::close(report[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft descriptor limit is raised to the hard one in the child alone; the test process
    // keeps its own.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Slot 0 watches the hold pipe, which reports a hang-up once the parent closes its end; the
    // connections follow from slot 1.
    watched[0] = {hold[0], POLLIN, 0};
    int opened = 0;
    for (int i = 0; i < connections; ++i) {
      const int fd = connect_to(address);
      watched[static_cast<std::size_t>(opened) + 1] = {fd, POLLIN, 0};
      // The count grows on success alone, so the next attempt overwrites a failed slot. If the
      // second of three attempts fails, slots 1 and 2 hold the two open connections.
      if (fd >= 0) ++opened;
    }
    (void)!::write(report[1], &opened, sizeof opened);
    int renewed = 0;
    if (renew) {
      // A connection the server closed reads as its end (or an error): it is replaced at once.
      for (;;) {
        if (::poll(watched.data(), static_cast<nfds_t>(opened) + 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (watched[0].revents != 0) break;
        for (int i = 1; i <= opened; ++i) {
          auto& one = watched[static_cast<std::size_t>(i)];
          if (one.revents == 0) continue;
          ::close(one.fd);
          // A failed reconnect stores -1. poll ignores negative descriptors, so that slot stays
          // empty and is not tried again.
          one.fd = connect_to(address);
          one.revents = 0;
          if (one.fd >= 0) ++renewed;
        }
      }
    } else {
      char byte;
      // Blocks until the parent closes the write end. This needs the child to have closed its own
      // copy above, or the end would not come.
      while (::read(hold[0], &byte, 1) > 0) {
      }
    }
    (void)!::write(report[1], &renewed, sizeof renewed);
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(report[1]);
  hold_ = hold[1];
  report_ = report[0];
  if (pid_ < 0) return;
  // Waits until the child has tried every connection, so the flood is in place when the
  // constructor returns. If the child dies first, the pipe ends and the count is 0.
  if (::read(report_, &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
}

int Flood::stop() {
  // Must come before the read below: the child sends its second count only after seeing this pipe
  // close, so the other order would wait forever. A second call finds everything released and
  // returns the stored count.
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ > 0) {
    if (::read(report_, &renewed_, sizeof renewed_) != sizeof renewed_) renewed_ = 0;
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (report_ >= 0) ::close(report_);
  report_ = -1;
  return renewed_;
}

Flood::~Flood() { stop(); }

std::vector<unsigned> at_once(std::uint16_t port, const std::string& request, int connections) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(port));
  // All requests are written before the first answer is read, so the server has them pending
  // together. A client that failed to connect contributes status 0.
  for (auto& client : clients) client->write(request);
  std::vector<unsigned> statuses;
  for (auto& client : clients) statuses.push_back(client->read().status);
  return statuses;
}

double cpu_seconds() {
  // From the kernel rather than /proc: a test may call this while every descriptor is taken.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int open_descriptors() {
  int count = 0;
  // The listing holds a descriptor of its own while it runs, and that one is counted too; it
  // cancels out when two counts are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::string post(const std::vector<std::string>& headers, const std::string& body,
                 const std::string& target, const std::string& method) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  // Content-Length is added here from the body's size, so `headers` should not carry one unless a
  // test wants it twice.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace http_peer
