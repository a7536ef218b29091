#pragma once

// The signed-in session an asset settings view, review or acknowledgement was made for. A
// sign-out, an account switch, a new device key, a reconnect whose catalog has been taken in, and
// a stop or resume of quoting each make a later binding differ.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace core {
struct AppSnapshot;
}  // namespace core

namespace asset_settings::commands {

inline constexpr std::string_view kSignInToReview = "Sign in before reviewing asset settings";
inline constexpr std::string_view kAccountUnavailable = "Account unavailable";

struct Binding {
  std::string account;
  std::optional<std::string> key_id;
  std::uint64_t connection_generation = 0;  // the socket opening whose catalog the snapshot holds
  bool stopped = false;

  bool operator==(const Binding&) const = default;

  // Signed in, no credential cleanup pending, no credential error on the connection, and an
  // account id; otherwise the sentence saying which is missing.
  static util::Result<Binding> read(const core::AppSnapshot& snapshot);
};

}  // namespace asset_settings::commands
