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

// One kept-alive connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  // Writes the bytes as they are and reads one answer.
  Reply exchange(const std::string& bytes);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A POST to "/mcp" with these header lines ("Name: value"), and the body.
std::string post(const std::vector<std::string>& headers, const std::string& body,
                 const std::string& target = "/mcp", const std::string& method = "POST");

}  // namespace http_peer
