/*
 * Splits form text into decoded pairs, cutting at the separators before decoding so that an
 * escaped "&" or "=" stays inside its name or value.
 */
#include "sign_in/web_url/form.hpp"

#include "util/url/url.hpp"

namespace sign_in::web_url {
namespace {

std::string decode(std::string_view text) {
  std::string plus_free(text);
  for (char& c : plus_free) {
    // This must precede the percent decoding, or an escaped plus would turn into a space:
    // "a+b%2Bc" gives "a b+c".
    if (c == '+') c = ' ';
  }
  return util::url::decode_percent(plus_free);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string());
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace sign_in::web_url
