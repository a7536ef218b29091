/*
 * Makes what the release tests feed to the updater: gzip archives, base64 text and minisign
 * signatures from a fresh key pair. A Signer creates its keys on construction by running the
 * minisign command; to sign, it writes the archive into its folder, runs the command again and
 * reads the signature file back. The command must be installed, and a failing run throws.
 */
#pragma once

// Releases signed at test time with Debian's minisign, in a temporary folder of their own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <zlib.h>

#include "util/support/temp_dir.hpp"

namespace updater_test {

// A file that cannot be opened gives an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so a command started next finds the
  // whole file.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a signed char of 0x80 or more would spread its sign into the higher bits.
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                       (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One byte left: "M" is 77, giving 77 >> 2 = 19 (T) and (77 & 3) << 4 = 16 (Q), so "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// gzip of `bytes`, as the release tooling makes it.
inline std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS asks zlib for a gzip header and trailer.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound leaves room for a single deflate call to finish the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // Cuts the unused rest, which would otherwise count as bytes after the archive's end.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A minisign key pair in a temporary folder; signs files there.
class Signer {
 public:
  Signer() {
    // -W makes a key without a password, so no run waits for input.
    run("minisign -G -W -p " + (folder() / "key.pub").string() + " -s " +
        (folder() / "key.sec").string());
  }

  // The updater's "pubkey" setting.
  std::string public_key() const { return base64(read_file(folder() / "key.pub")); }

  // The signature file of `archive` with the trusted comment `comment`.
  std::string sign(const std::string& archive, const std::string& comment, bool legacy = false) {
    write_file(folder() / "archive", archive);
    const auto signature = folder() / "archive.minisig";
    // Removes the result of an earlier call, so that it cannot be returned for this one.
    std::filesystem::remove(signature);
    // The shell gets the comment in single quotes: tabs pass unchanged, but it must not contain a
    // single quote.
    run("minisign -S -s " + (folder() / "key.sec").string() + " -m " + (folder() / "archive").string() +
        " -x " + signature.string() + " -t '" + comment + "'" + (legacy ? " -l" : ""));
    return read_file(signature);
  }

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
  util_test::TempDir folder_;
};

}  // namespace updater_test
