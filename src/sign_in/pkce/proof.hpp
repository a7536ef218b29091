#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sign_in/handoff/handoff_error.hpp"
#include "util/secret.hpp"

namespace sign_in::pkce {

// The PKCE proof of one handoff: the state expected back in the callback and the code verifier
// sent only with the redemption, each 32 random bytes as 43 base64url characters.
struct Proof {
  util::SecretBuffer state;
  util::SecretBuffer verifier;

  // Fails with Randomness when the system's random source fails.
  static std::expected<Proof, handoff::HandoffError> generate();
};

// The S256 code challenge: the SHA-256 digest of the verifier's text, base64url without padding.
std::string code_challenge(std::string_view verifier);

// Base64url (URL-safe alphabet) without trailing "=".
std::string base64url(std::span<const std::uint8_t> bytes);

}  // namespace sign_in::pkce
