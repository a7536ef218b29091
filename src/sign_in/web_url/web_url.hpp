#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sign_in/handoff/handoff_error.hpp"

namespace sign_in::web_url {

// Percent-encodes every UTF-8 byte but A–Z, a–z, 0–9, "-", ".", "_" and "~" ("%2F", upper case).
std::string encode(std::string_view text);

// The URL the browser opens: the configured sign-in page (https; plain http on a loopback host
// only with `allow_local_http`; no credentials, no fragment) with its own query pairs kept, except
// the ones this handoff sets, followed by state, code_challenge, code_challenge_method=S256,
// redirect_uri and device_name (normalized). SignInUrl or DeviceName on failure.
std::expected<std::string, handoff::HandoffError> build_sign_in_url_with_local(
    std::string_view sign_in_url, std::string_view state, std::string_view code_challenge,
    std::string_view redirect_uri, std::string_view device_name, bool allow_local_http);

}  // namespace sign_in::web_url
