#pragma once

#include <expected>

#include "agent/rfq/policy/error.hpp"

namespace agent::rfq::policy {

// The error of a failed outcome; an empty record for a success, so that a table can compare.
template <typename T>
Error error_of(const std::expected<T, Error>& outcome) {
  return outcome ? Error{} : outcome.error();
}

}  // namespace agent::rfq::policy
