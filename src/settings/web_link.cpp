/*
 * Opens a web link in the browser only if it matches a short fixed list. The text is parsed first
 * and the checks run on the parsed parts; what reaches the browser is the parser's own spelling of
 * the URL, not the caller's text.
 */
#include "settings/web_link.hpp"

#include <array>
#include <utility>

#include "auth_real/real_auth.hpp"
#include "util/url/url.hpp"

namespace settings {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAllowed{{
    {kExchangeSiteHost, "/account"},
    {kExchangeSiteHost, "/portfolio"},
    {kExchangeSiteHost, "/leaderboard"},
    {kCodexDocsHost, "/codex/cli/"},
    {kClaudeDocsHost, "/docs/en/setup"},
}};

}  // namespace

util::Result<std::string> allowed_web_link(std::string_view text) {
  auto refused = [] { return util::fail(std::string(kLinkNotAllowed)); };
  auto url = util::url::Url::parse(text);
  if (!url) return refused();
  if (url->scheme() != "https") return refused();
  if (url->port() && *url->port() != 443) return refused();
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      !url->host() || url->host()->empty()) {
    return refused();
  }
  for (const auto& [host, path] : kAllowed) {
    // Host and path must both match in full, not as prefixes: "/account" passes on its listed
    // host, while "/account/" and "/account/keys" are refused.
    if (*url->host() == host && url->path() == path) return url->href();
  }
  return refused();
}

util::Status open_web_link(std::string_view text, const BrowserOpener& open) {
  auto url = allowed_web_link(text);
  if (!url) return std::unexpected(url.error());
  if (!open(*url)) return util::fail(std::string(kBrowserFailed));
  return {};
}

util::Status open_web_link(std::string_view text) {
  return open_web_link(text, [](const std::string& url) { return auth_real::system_browser(url); });
}

}  // namespace settings
