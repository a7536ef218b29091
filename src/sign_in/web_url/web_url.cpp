/*
 * Checks the configured sign-in page and puts the handoff's parameters on it. The address and the
 * device name are checked before any query is built. The page's own pairs are then decoded,
 * filtered and encoded afresh, the handoff's values follow, and the result replaces the old query.
 */
#include "sign_in/web_url/web_url.hpp"

#include <array>
#include <utility>
#include <vector>

#include "sign_in/device/device_name.hpp"
#include "sign_in/web_url/form.hpp"
#include "util/url/url.hpp"

namespace sign_in::web_url {
namespace {

// Only these exact spellings count; another 127.x.x.x address is refused.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::expected<std::string, handoff::HandoffError> build_sign_in_url_with_local(
    std::string_view sign_in_url, std::string_view state, std::string_view code_challenge,
    std::string_view redirect_uri, std::string_view device_name, bool allow_local_http) {
  using handoff::HandoffError;
  auto url = util::url::Url::parse(sign_in_url);
  if (!url) return std::unexpected(HandoffError::SignInUrl);
  const bool tls = url->scheme() == "https";
  const bool local_http = allow_local_http && url->scheme() == "http" && url->host() &&
                          is_loopback_host(*url->host());
  if (!tls && !local_http) return std::unexpected(HandoffError::SignInUrl);
  if (!url->username().empty() || !url->password().empty() || url->fragment()) {
    return std::unexpected(HandoffError::SignInUrl);
  }
  const std::string name = device::normalize_device_name(device_name);
  if (name.empty()) return std::unexpected(HandoffError::DeviceName);

  // The names dropped from the configured query. "ref" is dropped as well but, unlike the others,
  // not set again below.
  static constexpr std::array<std::string_view, 6> kReplaced = {
      "ref", "state", "code_challenge", "code_challenge_method", "redirect_uri", "device_name"};
  std::string query;
  // Encodes the value but writes the name as given, so a name from outside must be encoded by the
  // caller.
  auto add = [&query](std::string_view written_name, std::string_view value) {
    if (!query.empty()) query += '&';
    query += written_name;
    query += '=';
    query += encode(value);
  };
  if (url->query()) {
    for (const auto& [key, value] : parse_form(*url->query())) {
      bool replaced = false;
      // The key is already decoded here, so a spelling such as "st%61te" is recognised as "state"
      // too.
      for (const auto reserved : kReplaced) replaced = replaced || key == reserved;
      if (!replaced) add(encode(key), value);
    }
  }
  add("state", state);
  add("code_challenge", code_challenge);
  add("code_challenge_method", "S256");
  add("redirect_uri", redirect_uri);
  add("device_name", name);

  const std::string& href = url->href();
  // The old query and its "?" are cut off the end: "x=1" takes 3 + 1 = 4 characters. This relies
  // on the fragment having been refused above, since one would stand after the query.
  const std::size_t cut = url->query() ? url->query()->size() + 1 : 0;
  return href.substr(0, href.size() - cut) + "?" + query;
}

}  // namespace sign_in::web_url
