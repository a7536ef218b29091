/*
 * Stateless byte tests on header text, one for its characters and one for a bearer credential.
 */
#include "mcp/header_check.hpp"

#include <openssl/crypto.h>

namespace mcp::header_check {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}

bool visible(std::string_view text) {
  for (const unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool authorized(std::string_view value, std::string_view token) {
  // The length test comes first so that both comparisons below stay inside `value`.
  if (value.size() != kBearer.size() + token.size()) return false;
  const bool scheme = CRYPTO_memcmp(value.data(), kBearer.data(), kBearer.size()) == 0;
  const bool secret = CRYPTO_memcmp(value.data() + kBearer.size(), token.data(), token.size()) == 0;
  return scheme && secret;
}

}  // namespace mcp::header_check
