#pragma once

// Answers the requests of the page's own URI scheme from the embedded file table. Pure: it reads
// nothing but the table (never a file on disk) and keeps no state.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/embedded_files.hpp"

namespace platform::shell {

// The content security policy sent with the page document. Fonts and scripts fall under
// default-src; the page sets inline style attributes, so style-src allows them. The shell's own
// injected scripts are user scripts, which the page's policy does not govern, so no script hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// One answer of the scheme handler.
struct Asset {
  int status = 200;          // 200, 404 (not a file of the page) or 500 (damaged embedded file)
  std::string content_type;  // a media type, for every status
  std::string body;          // the file's bytes, decompressed; a short sentence for 404 and 500
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// Answers `path`, the request URI's path as the web view reports it (no query, no fragment, still
// percent-encoded). "/" and "/index.html" give the page document with its content security policy;
// a path of the table gives that file; anything else (other spellings, "..", percent-encodings,
// a query) is not a path of the table and gives 404.
Asset serve_asset(std::string_view path);

// The same over a given table (tests use their own).
Asset serve_asset(std::span<const embedded::File> table, std::string_view path);

}  // namespace platform::shell
