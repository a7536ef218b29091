#pragma once

// The release manifest and its archive: what the download site announces for this machine, the
// version order, and the gzip-compressed executable unpacked piece by piece.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace updater {

// The manifest's entry for the machine this program was built for.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "the updater knows no release platform for this machine"
#endif

inline constexpr std::size_t kManifestLimit = 64 * 1024;
inline constexpr std::size_t kSignatureLimit = 4 * 1024;
inline constexpr std::size_t kArchiveLimit = std::size_t{256} << 20;
inline constexpr std::size_t kUnpackedLimit = std::size_t{512} << 20;

// Three decimal numbers "N.N.N", compared numerically.
struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
util::Result<Version> parse_version(std::string_view text);

// One release as the manifest announces it for this machine.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;             // https, without user name or password
  std::string signature_file;  // the minisign signature file, decoded from the manifest's base64
};

// Reads the manifest text strictly: "version", optional "notes" and "pub_date", and "platforms"
// with an entry for `platform` holding "url" and "signature". Any other member, a repeated key or
// a wrong type fails.
util::Result<Release> read_manifest(std::string_view text, std::string_view platform = kPlatform);

// Unpacks a gzip archive as its pieces arrive, handing the unpacked bytes on in pieces of at most
// `kUnpackedPiece` bytes, so that neither side is held whole.
inline constexpr std::size_t kUnpackedPiece = std::size_t{256} << 10;

class Unpacker {
 public:
  using Sink = std::function<util::Status(std::string_view piece)>;

  explicit Unpacker(std::size_t limit = kUnpackedLimit);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Unpacks the next piece of the archive into `sink`. Fails on a damaged stream, on data after
  // its end, on more than `limit` bytes unpacked, and with the sink's own failure.
  util::Status feed(std::string_view piece, const Sink& sink);
  // The archive has ended: fails when its stream did not.
  util::Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace updater
