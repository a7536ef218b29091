/*
 * Looks a request path up in a table of brotli-compressed files and answers with the decompressed
 * bytes, a media type and, for the page document, its security policy. The one-argument
 * serve_asset passes the built-in table to the other, which does the work. Its outcomes are a 404
 * for an unlisted path, a 500 when decompression fails and otherwise a 200.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "util/result.hpp"

namespace platform::shell {
namespace {

constexpr std::string_view kDocumentPath = "/index.html";

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Every file is either ASCII or carries its encoding itself (the document's meta charset, which
// the style sheet inherits; scripts are modules, always UTF-8), so no charset parameter is needed.
constexpr MediaType kMediaTypes[] = {
    {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
    {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},   {".txt", "text/plain"},
};
constexpr std::string_view kUnknownMediaType = "application/octet-stream";

std::string_view media_type(std::string_view path) {
  // Only the last path segment is searched for a dot, so one in a directory name is not taken for
  // an extension: "/v1.2/LICENSE" gets the unknown type. Without a slash, rfind gives npos, and
  // adding 1 wraps to 0, which keeps the whole path.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kUnknownMediaType;
  const std::string_view extension = name.substr(dot);
  for (const MediaType& known : kMediaTypes) {
    if (known.extension == extension) return known.type;
  }
  return kUnknownMediaType;
}

util::Result<std::string> decompress(const embedded::File& file) {
  std::string served(file.served_size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, so a stream that
  // decodes to fewer bytes than recorded is caught below.
  std::size_t decoded_size = served.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(file.stored_size(), file.begin, &decoded_size,
                              reinterpret_cast<std::uint8_t*>(served.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.served_size) {
    return util::fail("The embedded file " + std::string(file.path) + " is damaged.");
  }
  return served;
}

Asset plain_text(int status, std::string sentence) {
  return Asset{.status = status,
               .content_type = "text/plain",
               .body = std::move(sentence),
               .headers = {}};
}

}  // namespace

Asset serve_asset(std::span<const embedded::File> table, std::string_view path) {
  const std::string_view wanted = path == "/" ? kDocumentPath : path;
  const auto file = std::ranges::find(table, wanted, &embedded::File::path);
  if (file == table.end()) return plain_text(404, "Not found.");

  util::Result<std::string> body = decompress(*file);
  if (!body) return plain_text(500, std::move(body.error()));

  Asset asset{.status = 200,
              .content_type = std::string(media_type(file->path)),
              .body = std::move(*body),
              .headers = {}};
  // Tests the file found, not the requested path, so "/" gets the policy too.
  if (file->path == kDocumentPath) {
    asset.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  }
  return asset;
}

Asset serve_asset(std::string_view path) { return serve_asset(embedded::files(), path); }

}  // namespace platform::shell
