/*
 * Decodes minisign public keys and signature files and checks a release against them with OpenSSL.
 * An archive is first reduced to a BLAKE2b-512 digest, in one go or piece by piece, and the
 * signature is checked over that digest. A second signature then covers the first one together
 * with the trusted comment, and only after it holds is the version in that comment compared with
 * the expected one. Each refusal has its own sentence, and parsing is strict: line counts, decoded
 * lengths and base64 padding must fit exactly.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureFileLimit = 4096;

// Gives -1 for every other character, '=' included, so the caller has to deal with padding first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file; a final line break is optional, "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into text, which must outlive them. "a\nb\n" gives two lines, but "a\n\n"
  // also gives two, the second empty, so an extra blank line at the end changes the count that the
  // callers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// signature must point at 64 bytes. A failure inside OpenSSL gives false just like a wrong
// signature, so callers cannot tell the two apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The tab-separated fields of the trusted comment hold exactly one "version:" field, equal to
// `version`.
util::Status check_version_field(std::string_view comment, std::string_view version) {
  int found = 0;
  bool equal = false;
  std::size_t start = 0;
  for (;;) {
    const auto end = comment.find('\t', start);
    const std::string_view field = comment.substr(start, end - start);
    if (field.starts_with("version:")) {
      ++found;
      // Compared as text after the 8 characters of "version:", so "1.2" and "1.2.0" differ. With
      // several such fields this keeps the last result, which does not matter since more than one
      // is refused below.
      equal = field.substr(8) == version;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (found == 0) return util::fail("The signature names no version.");
  if (found > 1) return util::fail("The signature names more than one version.");
  if (!equal) return util::fail("The signature was made for another version.");
  return {};
}

}  // namespace

util::Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return util::fail("Invalid base64: length is not a multiple of 4.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is taken only in the last two places of the last group; elsewhere '=' falls
      // through and is refused as an unexpected character.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return util::fail("Invalid base64: data after padding.");
      values[j] = base64_value(c);
      if (values[j] < 0) return util::fail("Invalid base64: unexpected character.");
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, that is 0x4d6100: the bytes
    // 0x4d and 0x61, with the low byte zero as required. "TWF=" gives 0x4d6140 and is refused for
    // its stray 0x40.
    const std::uint32_t group = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                                (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
    // Bits that the padding leaves unused must be zero (one text per byte string).
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      return util::fail("Invalid base64: stray bits before the padding.");
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

util::Result<PublicKey> decode_public_key(std::string_view setting) {
  // The setting is base64 around the whole key file, whose second line is base64 again, hence the
  // two decodings.
  auto file = decode_base64(setting);
  if (!file) return util::fail("The release public key is not base64.");
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return util::fail("The release public key is not a minisign public-key file.");
  }
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below rely on this length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return util::fail("The release public key is not an Ed25519 minisign key.");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

util::Result<Signature> read_signature(std::string_view file) {
  if (file.size() > kSignatureFileLimit) return util::fail("The signature file is too large.");
  const auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return util::fail("The signature file is not a minisign signature.");
  }
  auto raw = decode_base64(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return util::fail("The signature line is not valid.");
  // "Ed" marks a signature over the file itself and "ED" one over its BLAKE2b-512 digest. Only the
  // digest is at hand here, so only the second kind can be checked.
  if (raw->substr(0, 2) == "Ed") return util::fail("Legacy signatures are not accepted.");
  if (raw->substr(0, 2) != "ED") return util::fail("The signature uses an unknown algorithm.");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return util::fail("The global signature is not valid.");
  Signature signature;
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix, because the global signature covers the comment text alone.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// usable is true only between a successful start and the first failure or finish. It lets update
// return nothing: a failed update clears it, and finish then reports the error.
struct ArchiveHash::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context{EVP_MD_CTX_new()};
  bool usable = false;
};

ArchiveHash::ArchiveHash() : state_(std::make_unique<State>()) {
  state_->usable = state_->context &&
                   EVP_DigestInit_ex(state_->context.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defined here because destroying state_ needs the complete State type.
ArchiveHash::~ArchiveHash() = default;

void ArchiveHash::update(std::string_view piece) {
  if (state_->usable && EVP_DigestUpdate(state_->context.get(), piece.data(), piece.size()) != 1) {
    state_->usable = false;
  }
}

util::Result<std::string> ArchiveHash::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!state_->usable || EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1 ||
      length != 64) {
    state_->usable = false;
    return util::fail("The archive could not be hashed.");
  }
  // The context is used up now, so a second finish fails instead of returning a digest.
  state_->usable = false;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

util::Status verify(const PublicKey& key, std::string_view signature_file, std::string_view archive,
                    std::string_view version) {
  ArchiveHash hash;
  hash.update(archive);
  auto digest = hash.finish();
  if (!digest) return util::fail(digest.error());
  return verify_digest(key, signature_file, *digest, version);
}

// digest must be the 64 raw bytes that ArchiveHash::finish returns, not a hex text.
util::Status verify_digest(const PublicKey& key, std::string_view signature_file,
                           std::string_view digest, std::string_view version) {
  auto signature = read_signature(signature_file);
  if (!signature) return util::fail(signature.error());
  // The key id only picks the clearer sentence for a wrong key; the proof is in the signature
  // checks that follow.
  if (signature->key_id != key.key_id) return util::fail("The release was signed with another key.");
  if (!ed25519_verify(key.key, signature->signature.data(), digest)) {
    return util::fail("The release signature does not match the archive.");
  }
  // The global signature is made over the 64 signature bytes followed directly by the trusted
  // comment, so the comment cannot be moved to another signature.
  std::string signed_text(reinterpret_cast<const char*>(signature->signature.data()), 64);
  signed_text += signature->trusted_comment;
  if (!ed25519_verify(key.key, signature->global_signature.data(), signed_text)) {
    return util::fail("The trusted comment of the signature was changed.");
  }
  // This must stay last: until the global signature holds, the comment and the version in it prove
  // nothing.
  return check_version_field(signature->trusted_comment, version);
}

}  // namespace updater::minisign
