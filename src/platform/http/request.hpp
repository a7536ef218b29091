#pragma once

// One request as the loopback server hands it to a handler.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// The header fields in the order received (names as sent; fields of a chunked body's trailer
// follow those of the head) and the whole body.
struct ServerRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, e.g. "/mcp"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name (compared without regard to case), or null.
  const std::string* first(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (same_name(field, name)) return &value;
    }
    return nullptr;
  }
  // Whether any field of that name was sent.
  bool has(std::string_view name) const { return first(name) != nullptr; }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  }
};

}  // namespace platform::http
