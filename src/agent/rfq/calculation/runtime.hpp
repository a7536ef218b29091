#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace agent::rfq::calculation {

// The trusted Python 3 runtime that runs calculations, as discovery verified it. A run trusts it
// only while its executable keeps the size and modification time recorded here.
struct Runtime {
  std::filesystem::path executable;  // canonical
  std::filesystem::path prefix;      // canonical base prefix; `executable` lies under it
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanos = 0;

  // Reads the executable's metadata again: true only when that succeeds and size and
  // modification time are the recorded ones.
  bool unchanged() const;

  // The system's Python 3 runtime, verified (Debian's /usr/bin/python3 with base prefix /usr,
  // and a kernel that can fence it); nothing when there is none to trust.
  static boost::asio::awaitable<std::optional<Runtime>> discover();

  // Discovery's checks on one candidate: canonical under `trusted_folder`, started with an empty
  // environment within 3 s, reporting a base prefix whose canonical form is `trusted_prefix` and
  // holds the executable. Nothing when any check fails.
  static boost::asio::awaitable<std::optional<Runtime>> verify(
      std::filesystem::path candidate, std::filesystem::path trusted_folder,
      std::filesystem::path trusted_prefix);

  // The record of `executable` as it is now, under `prefix`; nothing when its metadata cannot be
  // read.
  static std::optional<Runtime> describe(std::filesystem::path executable,
                                         std::filesystem::path prefix);
};

}  // namespace agent::rfq::calculation
