#pragma once

#include <expected>
#include <string>

namespace util {

// An operation's result, or one complete English sentence saying what was and was not done.
template <typename T>
using Result = std::expected<T, std::string>;

// A result without a value.
using Status = Result<void>;

// Shorthand for the failing side: `return util::fail("Invalid service URL");`.
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace util
