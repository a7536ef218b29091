#pragma once

// The exchange's one flat error body, the same on HTTP and on the WebSocket: the payload of an
// "error" frame and the `error` of refused sheet and resume acknowledgments. Any code text is read;
// `ApiError::classify` names the few that the protocol state acts on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

enum class ApiErrorKind {
  rate_limited,
  validation,
  price_unavailable,
  intent_unclear,
  intent_unavailable
};

struct ApiError {
  std::string code;
  std::string detail;
  std::optional<std::string> asset;
  std::optional<std::string> field;
  std::optional<std::string> point;  // a grid point such as "1h"
  std::optional<std::string> rule;   // such as "custom_rfqs_required"
  std::optional<std::uint64_t> retry_after_ms;

  // The kind whose text equals `code` byte for byte; none for every other code.
  static std::optional<ApiErrorKind> classify(std::string_view code);

  bool operator==(const ApiError&) const = default;
};

const util::json::Record<ApiError>& json_record(util::json::Tag<ApiError>);

}  // namespace exchange::protocol::wire
