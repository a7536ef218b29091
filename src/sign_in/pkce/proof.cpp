/*
 * Makes the two random secrets of a handoff and the challenge derived from the verifier. State and
 * verifier come from separate draws, so neither reveals the other, and both pass through the same
 * unpadded encoder as the challenge.
 */
#include "sign_in/pkce/proof.hpp"

#include <array>

#include "util/random.hpp"
#include "util/sha256.hpp"

namespace sign_in::pkce {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 32 random bytes as 43 characters; the bytes are wiped.
std::expected<util::SecretBuffer, handoff::HandoffError> draw() {
  std::array<std::uint8_t, 32> bytes{};
  const auto filled = util::random::fill(bytes);
  if (!filled) {
    util::wipe_bytes(bytes.data(), bytes.size());
    return std::unexpected(handoff::HandoffError::Randomness);
  }
  // Ten groups of three bytes give 40 characters and the two bytes left over give 3, which makes
  // 43.
  std::string text = base64url(bytes);
  util::wipe_bytes(bytes.data(), bytes.size());
  return util::SecretBuffer::take(text);
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The length rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters, the last four bits being zero: 0xFF becomes "_w".
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::expected<Proof, handoff::HandoffError> Proof::generate() {
  auto state = draw();
  if (!state) return std::unexpected(state.error());
  auto verifier = draw();
  if (!verifier) return std::unexpected(verifier.error());  // `state` is wiped as it goes
  return Proof{std::move(*state), std::move(*verifier)};
}

std::string code_challenge(std::string_view verifier) {
  // The hash covers the verifier's 43 characters, not the 32 bytes behind them.
  const auto digest = util::sha256::digest(verifier);
  return base64url(digest);
}

}  // namespace sign_in::pkce
