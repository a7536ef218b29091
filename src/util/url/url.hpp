#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace util::url {

// What a parsed host is. Special URLs (http, https, ws, wss, ftp, file) have domains and IP
// addresses; other schemes keep their host opaque; "file" URLs may have an empty host.
enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// An absolute URL parsed and normalised the way the WHATWG URL Standard's basic URL parser does it
// (no base URL, UTF-8 only), and serialised the way its URL serializer does.
//
// One deliberate gap: international domain names are not converted. A host of a special URL that
// is not plain ASCII after percent-decoding, or that has a label starting with "xn--", is refused
// with a sentence saying so. Opaque hosts of other schemes are percent-encoded as usual.
//
// Every component is held in its serialised form, as `href()` writes it.
class Url {
 public:
  // Parses `input` as an absolute URL. Fails with one sentence; the sentence never repeats the
  // input, which may hold credentials.
  static util::Result<Url> parse(std::string_view input);

  // Lower case, without the colon: "https".
  const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;

  // Percent-encoded; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The host as the parser writes it: "example.com", "127.0.0.1", "[::1]", "" (an empty host),
  // or nothing (a URL without an authority, such as "mailto:someone@example.org").
  const std::optional<std::string>& host() const { return host_; }
  std::optional<HostKind> host_kind() const { return host_kind_; }

  // The explicit port; nothing when absent or when it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port (nothing for schemes without one).
  std::optional<std::uint16_t> port_or_default() const;

  // The serialised path: "/v1/ws", "/" for a special URL without one, or an opaque path.
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }

  // Present (possibly empty) when the input had a "?" / "#"; without the leading character.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL serialised.
  const std::string& href() const { return href_; }

 private:
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<HostKind> host_kind_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// One path segment, percent-encoded: the path percent-encode set (controls, tab, line feed and
// carriage return included, and every non-ASCII byte) and also "/", "\" and "%", so that the text
// stays one segment that names exactly itself: "a/b" gives "a%2Fb", "r\t1" gives "r%091".
std::string encode_path_segment(std::string_view segment);

// Name-value pairs as application/x-www-form-urlencoded text: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte "%XX"; pairs are joined by "&".
std::string form_urlencoded(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// Every "%XX" with two hexadecimal digits becomes its byte; anything else stays.
std::string decode_percent(std::string_view text);

}  // namespace util::url
