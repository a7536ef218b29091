#pragma once

#include <string_view>

namespace sign_in::handoff {

// Why a browser handoff ended without an authorization code.
enum class HandoffError {
  SignInUrl,   // the sign-in URL could not be built
  DeviceName,  // the device name is empty after normalization
  Randomness,  // the system's random source failed
  Listener,    // binding, reading the port of, or accepting on the loopback listener failed
  Browser,     // the browser could not be opened
  Cancelled,   // the handoff was cancelled (or replaced by a newer sign-in)
  TimedOut,    // no valid callback within the handoff limit
};

// The sentence a sign-in ends with.
std::string_view sentence(HandoffError error);

}  // namespace sign_in::handoff
