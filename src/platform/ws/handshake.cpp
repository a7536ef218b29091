/*
 * Makes the two base64 values of the WebSocket opening handshake: the random key a client sends
 * and the answer that proves the server read it. The second depends on nothing but the key, so it
 * can be computed again whenever the server's header has to be compared.
 */
#include "platform/ws/handshake.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <new>

#include "util/random.hpp"

namespace platform::ws {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  // Each started group of 3 bytes becomes 4 characters: 16 bytes give 24, 20 give 28. The NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator.
  std::string text(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                      static_cast<int>(size));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace

util::Result<std::string> new_client_key() {
  std::array<std::uint8_t, 16> nonce{};
  if (auto filled = util::random::fill(nonce); !filled) return util::fail(std::move(filled.error()));
  return base64(nonce.data(), nonce.size());
}

std::string accept_value(std::string_view client_key) {
  std::string input(client_key);
  input.append(kAcceptGuid);
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  // A one-shot digest can only fail when OpenSSL cannot allocate its context.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::bad_alloc();
  }
  return base64(digest.data(), digest.size());
}

}  // namespace platform::ws
