/*
 * Turns a handoff error into its fixed sentence for the user.
 */
#include "sign_in/handoff/handoff_error.hpp"

namespace sign_in::handoff {

std::string_view sentence(HandoffError error) {
  switch (error) {
    case HandoffError::DeviceName: return "Set a nonempty APP_DEVICE_NAME and restart the app.";
    case HandoffError::Browser: return "Could not open your browser. Restart sign-in.";
    case HandoffError::Cancelled: return "Sign-in cancelled.";
    case HandoffError::TimedOut: return "Sign-in timed out. Restart sign-in.";
    // These three share the general sentence below the switch. With no default label, compilers
    // can warn when a new enumerator is not handled.
    case HandoffError::SignInUrl:
    case HandoffError::Randomness:
    case HandoffError::Listener: break;
  }
  return "Could not start the secure browser handoff. Restart sign-in.";
}

}  // namespace sign_in::handoff
