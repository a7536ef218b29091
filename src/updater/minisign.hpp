#pragma once

// Release signatures: a minisign public key and signature file, checked with Ed25519 over the
// archive's BLAKE2b-512 (the prehashed form; the legacy form that signs the bytes themselves is
// refused), and the trusted comment that must name the announced version.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public-key setting: base64 of the two-line public-key file, whose second line is base64 of
// "Ed", the key id and the Ed25519 key.
util::Result<PublicKey> decode_public_key(std::string_view setting);

// A signature file, read but not checked yet.
struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};  // over the archive's BLAKE2b-512
  std::string trusted_comment;               // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` and the comment
};

// The signature file as text (four lines: untrusted comment, signature, trusted comment, global
// signature).
util::Result<Signature> read_signature(std::string_view file);

// Checks `archive` against the signature file: the key id, the signature of its BLAKE2b-512, the
// global signature over the trusted comment, and exactly one "version:" field of the comment,
// equal to `version`.
util::Status verify(const PublicKey& key, std::string_view signature_file, std::string_view archive,
                    std::string_view version);

// The BLAKE2b-512 of an archive that is read piece by piece, for `verify_digest`.
class ArchiveHash {
 public:
  ArchiveHash();
  ~ArchiveHash();
  ArchiveHash(const ArchiveHash&) = delete;
  ArchiveHash& operator=(const ArchiveHash&) = delete;

  void update(std::string_view piece);
  // The 64 bytes of the digest of every piece so far; fails when hashing is not available.
  util::Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// As `verify`, for an archive known by its BLAKE2b-512 digest (`ArchiveHash`).
util::Status verify_digest(const PublicKey& key, std::string_view signature_file,
                           std::string_view digest, std::string_view version);

// Strict base64 (standard alphabet, padded, no white space).
util::Result<std::string> decode_base64(std::string_view text);

}  // namespace updater::minisign
