#pragma once

// The updater facility: reads the release manifest from the configured https endpoint, downloads
// a release archive, checks it against its minisign signature with the configured public key,
// and installs it over the program's own executable. Nothing downloaded runs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "updater/archive_file.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/result.hpp"

namespace util::async {
class Runtime;
}
namespace platform::http {
class Client;
}

namespace updater {

struct FacilityOptions {
  // The limit of each request, from connecting to the last byte.
  std::chrono::milliseconds request_limit{60'000};
  // One more trust anchor (PEM) besides the system's, for a test's release peer.
  std::string extra_trust_anchor_pem;
};

class Facility {
 public:
  // Built from the "updater" section ("endpoints", "pubkey"); fails when the public key does not
  // decode or the HTTP client cannot be set up.
  static util::Result<std::shared_ptr<Facility>> create(util::async::Runtime& runtime,
                                                        const nlohmann::json& section,
                                                        const FacilityOptions& options);

  // The manifest's release when it is newer than this program, nothing when it is not.
  boost::asio::awaitable<util::Result<std::optional<Release>>> check();

  // The release's archive, at most 256 MiB, written to an unnamed file as it arrives, checked
  // against its signature and unpacked once (and dropped) so that a broken release, or one that
  // is not an executable for this machine, fails here.
  boost::asio::awaitable<util::Result<std::shared_ptr<const ArchiveFile>>> download(
      const Release& release);

  // Reads the archive twice: first hashes it and checks the signature, and only when that holds
  // unpacks it into `sink`, refusing an executable that does not start on this machine before its
  // first byte reaches the sink. Nothing unpacked may be used unless this succeeds.
  util::Status unpack_checked(const Release& release, const ArchiveFile& archive,
                              const Unpacker::Sink& sink) const;

  // Checks the archive's signature once more, then unpacks it beside the file at `target` and
  // replaces that file whole with the unpacked bytes, keeping its permission bits. Nothing is
  // written when the signature does not hold. Runs on the blocking pool.
  boost::asio::awaitable<util::Status> install(const Release& release,
                                               std::shared_ptr<const ArchiveFile> archive,
                                               std::filesystem::path target);

  Facility(util::async::Runtime& runtime, std::shared_ptr<platform::http::Client> client,
           std::string endpoint, minisign::PublicKey key)
      : runtime_(runtime), client_(std::move(client)), endpoint_(std::move(endpoint)), key_(key) {}

 private:
  // The archive read piece by piece into its BLAKE2b-512, checked against the release's signature.
  util::Status verify(const Release& release, const ArchiveFile& archive) const;
  // The archive, whose signature holds, unpacked piece by piece into `sink` once its first bytes
  // show an executable of this machine.
  static util::Status unpack_verified(const ArchiveFile& archive, const Unpacker::Sink& sink);

  util::async::Runtime& runtime_;
  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;
  minisign::PublicKey key_;
};

// Replaces the regular file at `target` with the content that `produce` hands over piece by
// piece, through a temporary file in its folder, keeping the file's permission bits. On failure
// (of `produce` too) the old file and the folder are as they were.
util::Status replace_executable(const std::filesystem::path& target,
                                const util::fs::Produce& produce);

}  // namespace updater
