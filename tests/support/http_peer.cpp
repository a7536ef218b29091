#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace http_peer {

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Reply Client::exchange(const std::string& bytes) {
  Reply reply;
  if (fd_ < 0) return reply;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413) before reading everything
    sent += static_cast<std::size_t>(n);
  }
  const auto fill = [&] {
    char chunk[8192];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  const std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);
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
      reply.headers[name] = value;
    }
    start = end;
  }
  const auto length_header = reply.headers.find("content-length");
  const std::size_t length = length_header == reply.headers.end() ? 0 : std::stoul(length_header->second);
  while (pending_.size() < length) {
    if (!fill()) break;
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, std::min(length, pending_.size()));
  return reply;
}

std::string post(const std::vector<std::string>& headers, const std::string& body,
                 const std::string& target, const std::string& method) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace http_peer
