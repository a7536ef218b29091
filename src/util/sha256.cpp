/*
 * Hashes bytes with one OpenSSL call and passes the 32-byte digest to the hex encoder where text
 * is wanted; the string overloads end in the same call as the byte spans.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "util/hex.hpp"

namespace util::sha256 {

Digest digest(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  // A one-shot SHA-256 can only fail when OpenSSL cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    // Failure is thrown, so callers have no error value to test.
    throw std::bad_alloc();
  }
  return out;
}

Digest digest(std::string_view bytes) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex(std::span<const std::uint8_t> bytes) { return util::hex::encode(digest(bytes)); }

std::string hex(std::string_view bytes) { return util::hex::encode(digest(bytes)); }

}  // namespace util::sha256
