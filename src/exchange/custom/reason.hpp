#pragma once

// The custom market's closed reason record: why a request or quote closed, expired or was
// refused, or why a mutation failed. "asset" is left out when absent.

#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Reason {
  std::string code;    // an error code of the exchange
  std::string detail;  // fixed exchange text
  std::string rule;    // the stable machine-readable cause
  std::optional<std::string> asset;

  bool operator==(const Reason&) const = default;
};

const util::json::Record<Reason>& json_record(util::json::Tag<Reason>);

}  // namespace exchange::custom
