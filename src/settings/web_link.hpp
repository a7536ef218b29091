#pragma once

// The few outside web pages the page may open in the user's browser: account pages on the
// exchange's web site and the set-up documentation of the two agent programs. Any other link is
// refused, however the page was made to ask for it.

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace settings {

// The hosts of the allowed pages (settings of the build): the exchange's web site (the host of
// the default sign-in page) and the documentation sites of the two agent programs.
inline constexpr std::string_view kExchangeSiteHost = "veltrano.example";
inline constexpr std::string_view kCodexDocsHost = "developers.openai.com";
inline constexpr std::string_view kClaudeDocsHost = "docs.anthropic.com";

inline constexpr std::string_view kLinkNotAllowed = "This web link is not allowed";
inline constexpr std::string_view kBrowserFailed = "Could not open your browser";

// The URL to open for `text`: its parsed serialization, when it is an https link to one of the
// allowed pages exactly (no user, password, query or fragment, port 443 if any); otherwise
// "This web link is not allowed".
util::Result<std::string> allowed_web_link(std::string_view text);

// Opens a URL in the desktop's default browser, detached; fails when it could not be launched.
using BrowserOpener = std::function<util::Status(const std::string& url)>;

// Checks `text` and opens the serialization that passed the check, never the text as received.
// "This web link is not allowed" or "Could not open your browser" on failure.
util::Status open_web_link(std::string_view text, const BrowserOpener& open);
util::Status open_web_link(std::string_view text);

}  // namespace settings
