#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::shell::embedded {

// One file of the page as the build embedded it: its request path ("/index.html",
// "/assets/index-<hash>.js" …) and its bytes, brotli-compressed.
struct File {
  std::string_view path;
  const unsigned char* begin;
  const unsigned char* end;
  std::size_t served_size;  // size once decompressed

  std::size_t stored_size() const { return static_cast<std::size_t>(end - begin); }
};

// Every embedded file, sorted by path. Generated at build time.
std::span<const File> files();

}  // namespace platform::shell::embedded
