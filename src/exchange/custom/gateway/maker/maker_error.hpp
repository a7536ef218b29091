#pragma once

// The one failure type of the maker operations. Written as a JSON value whose keys come out in
// byte order: {"kind":"unavailable"}, or for an exchange refusal
// {"code":"conflict","kind":"exchange","rule":null,"status":409}. Never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/gateway/preview_error.hpp"

namespace exchange::custom::gateway::maker {

struct MakerError {
  enum class Kind {
    unsupportedEndpoint,  // the settings route answered 404
    laneBUnavailable,     // 503, code "internal", rule "lane_b_unavailable"
    invalidRequest,       // refused before sending
    invalidResponse,      // an answer came but cannot be used
    unavailable,          // no usable answer came
    exchange,             // a well-formed refusal of the exchange
  };

  Kind kind = Kind::unavailable;
  // Only for `exchange`:
  std::uint16_t status = 0;
  PreviewCode code = PreviewCode::internal;
  std::optional<std::string> rule;  // only one of the maker rules

  static MakerError of(Kind kind) { return MakerError{kind, 0, PreviewCode::internal, std::nullopt}; }

  bool operator==(const MakerError&) const = default;
};

// The kind's name: "unsupportedEndpoint", "laneBUnavailable", … "exchange".
std::string_view name(MakerError::Kind kind);

// The 15 rules the maker side knows; any other text is not one.
bool is_maker_rule(std::string_view rule);

nlohmann::json to_json(const MakerError& error);

}  // namespace exchange::custom::gateway::maker
