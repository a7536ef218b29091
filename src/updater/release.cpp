/*
 * Turns the text of a release manifest into a checked `Release` for one platform, and unpacks a
 * gzip archive with a fixed output buffer. `read_manifest` decodes the document, checks the
 * version, picks the platform's entry and checks its URL; the signature is only decoded here, not
 * compared with an archive. `Unpacker` keeps one zlib stream across calls: `feed` takes the pieces
 * in order and passes output to the sink, and `finish` must follow the last piece, because only it
 * notices a stream that was cut short.
 */
#include "updater/release.hpp"

#include <zlib.h>

#include <charconv>
#include <map>

#include "updater/minisign.hpp"
#include "util/json/json.hpp"
#include "util/url/url.hpp"

namespace updater {
namespace {

// One value of `platforms`; `signature` is still base64 here.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

// `platforms` keeps its values as raw JSON. Only the wanted platform's value is decoded as a
// `PlatformEntry`, so an entry of another shape for a different platform does not fail the read.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, nlohmann::json> platforms;
};

const util::json::Record<PlatformEntry>& json_record(util::json::Tag<PlatformEntry>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto record = util::json::Record<PlatformEntry>("PlatformEntry")
                                 .required("url", &PlatformEntry::url)
                                 .required("signature", &PlatformEntry::signature);
  return record;
}

const util::json::Record<Manifest>& json_record(util::json::Tag<Manifest>) {
  static const auto record = util::json::Record<Manifest>("Manifest")
                                 .required("version", &Manifest::version)
                                 .optional("notes", &Manifest::notes)
                                 .optional("pub_date", &Manifest::pub_date)
                                 .required("platforms", &Manifest::platforms);
  return record;
}

}  // namespace

// Reads left to right, with `at` as the next unread character. "1.20.3" gives 1, 20 and 3 and
// leaves `at` at 6, the end. "1.2" fails at the missing second dot, and "1.2.3-rc" fails the end
// check because `at` stops at 5 of 8. Leading zeros pass, so "01.2.3" equals "1.2.3".
util::Result<Version> parse_version(std::string_view text) {
  Version version;
  std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return util::fail("Invalid version " + std::string(text));
      ++at;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    if (first == last || *first < '0' || *first > '9') {
      return util::fail("Invalid version " + std::string(text));
    }
    auto [end, error] = std::from_chars(first, last, *parts[i]);
    // A number too large for 32 bits, such as 4294967296, is an error here and does not wrap.
    if (error != std::errc()) return util::fail("Invalid version " + std::string(text));
    at = static_cast<std::size_t>(end - text.data());
  }
  if (at != text.size()) return util::fail("Invalid version " + std::string(text));
  return version;
}

util::Result<Release> read_manifest(std::string_view text, std::string_view platform) {
  if (text.size() > kManifestLimit) return util::fail("The release manifest is too large.");
  auto manifest = util::json::decode_text<Manifest>(
      text, util::json::Limits{.max_bytes = kManifestLimit, .max_depth = 8});
  if (!manifest) return util::fail("The release manifest is not valid: " + manifest.error());
  // The parsed value is dropped: the release carries its version as text, so a caller that wants
  // to compare versions has to parse it again.
  if (!parse_version(manifest->version)) {
    return util::fail("The release manifest's version is not valid.");
  }
  auto found = manifest->platforms.find(std::string(platform));
  if (found == manifest->platforms.end()) {
    return util::fail("The release manifest has no release for " + std::string(platform) + ".");
  }
  auto entry = util::json::decode<PlatformEntry>(found->second);
  if (!entry) return util::fail("The release manifest's entry is not valid: " + entry.error());
  auto url = util::url::Url::parse(entry->url);
  if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() ||
      !url->username().empty() || !url->password().empty()) {
    return util::fail("The release archive URL must be https, without user name or password.");
  }
  // The limit counts base64 characters; 4096 of them decode to at most 3072 bytes.
  if (entry->signature.size() > kSignatureLimit) {
    return util::fail("The release signature is too large.");
  }
  auto signature = minisign::decode_base64(entry->signature);
  if (!signature) return util::fail("The release signature is not base64.");
  Release release;
  release.version = std::move(manifest->version);
  release.notes = std::move(manifest->notes);
  release.pub_date = std::move(manifest->pub_date);
  // Takes the parsed URL's own text rather than the manifest's, so the release names the URL that
  // passed the checks above.
  release.url = url->href();
  release.signature_file = std::move(*signature);
  return release;
}

// `unpacked` never exceeds `limit`. `out` is reused by each inflate call, so a sink must copy
// whatever it wants to keep after it returns.
struct Unpacker::State {
  z_stream stream{};
  bool ready = false;
  bool ended = false;
  std::size_t limit = 0;
  std::size_t unpacked = 0;
  std::string out = std::string(kUnpackedPiece, '\0');
};

Unpacker::Unpacker(std::size_t limit) : state_(std::make_unique<State>()) {
  state_->limit = limit;
  // 16 + MAX_WBITS: a gzip wrapper only.
  state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

Unpacker::~Unpacker() {
  // inflateEnd may only follow a successful inflateInit2.
  if (state_->ready) inflateEnd(&state_->stream);
}

util::Status Unpacker::feed(std::string_view piece, const Sink& sink) {
  State& state = *state_;
  if (!state.ready) return util::fail("The archive could not be unpacked.");
  z_stream& stream = state.stream;
  while (!piece.empty()) {
    // Reached when an earlier piece completed the stream. A second gzip member also counts as data
    // after the end, while an empty piece is still accepted.
    if (state.ended) return util::fail("The archive has data after its end.");
    // zlib counts input in a `uInt`, so a larger piece goes in by rounds: 1.5 GiB takes one of 1
    // GiB and one of 0.5 GiB.
    const std::size_t take = std::min<std::size_t>(piece.size(), 1u << 30);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(take);
    // Until this input is used up and nothing is left pending, or the stream ends within it.
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(state.out.data());
      stream.avail_out = static_cast<uInt>(state.out.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible. It is expected when the previous call
      // filled `out` exactly and nothing was left to write.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return util::fail("The archive is damaged.");
      }
      const std::size_t made = state.out.size() - stream.avail_out;
      // Subtracting avoids an overflowing sum. With a limit of 100 and 90 already unpacked, 11 new
      // bytes exceed the remaining 10 and fail before the sink sees them.
      if (made > state.limit - state.unpacked) return util::fail("The unpacked archive is too large.");
      state.unpacked += made;
      if (made != 0) {
        if (auto handed = sink(std::string_view(state.out.data(), made)); !handed) return handed;
      }
      if (status == Z_STREAM_END) {
        state.ended = true;
        break;
      }
      // No progress without more input, or the input used up with no output pending.
      if (status == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
    piece.remove_prefix(take - stream.avail_in);
    if (stream.avail_in != 0) return util::fail("The archive has data after its end.");
  }
  return {};
}

// zlib reports the end only after the gzip trailer's checksum and length have matched, so `ended`
// vouches for those too.
util::Status Unpacker::finish() const {
  if (!state_->ready) return util::fail("The archive could not be unpacked.");
  if (!state_->ended) return util::fail("The archive ends early.");
  return {};
}

}  // namespace updater
