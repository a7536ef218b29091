#pragma once

// One submitted version of the quote sheet, as the exchange snapshot shows it (newest first) and
// the replay checkpoint stores it (one JSON form for both).
//
// JSON: a compact object with the keys sentAt, version, keyName, apiKeyId, createdAt, changed,
// reason in that order; the three optional texts are left out when absent (never null). Read back
// (from the checkpoint only): unknown keys skipped, a key given twice fails the read, a missing
// sentAt reads as 0, the optional texts may be missing or null; version, changed and reason are
// required.

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange {

struct History {
  std::uint64_t sent_at = 0;  // Unix ms of the submission
  std::uint64_t version = 0;  // the exchange's version of the sheet, per API key
  std::optional<std::string> key_name;
  std::optional<std::string> api_key_id;
  std::optional<std::string> created_at;  // sent_at as RFC 3339 text in UTC
  std::string changed;                    // what this version changed against the one before
  std::string reason;                     // "No reason supplied" when none was given

  bool operator==(const History&) const = default;
};

const util::json::Record<History>& json_record(util::json::Tag<History>);

}  // namespace exchange
