#pragma once

// Small value helpers shared by the wire records, their checks and the protocol state: the
// canonical positive decimal test, micro-USD as dollar text, Unix milliseconds as UTC text, and
// the codec of a member that may be left out but is never null.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/codec.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

// The one sentence of every refusal of the wire format, in either direction.
inline constexpr std::string_view kInvalidMessage = "Exchange sent an invalid message";

// The largest integer a JSON number carries exactly (2^53 - 1): the bound of instants, ids and
// counts on the wire.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
// The longest stream cursor, in bytes, that the exchange sends or accepts back.
inline constexpr std::size_t kMaxCursorBytes = 512;

// True for a canonical positive decimal: digits, optionally one "." and more digits, no leading
// zero in a whole part of two or more digits, and not zero ("0.5", "12.50"; never "0", "05",
// ".5", "5.", "+1", "1e3").
bool decimal(std::string_view text);

// An amount of micro-USD as exact dollars: "-" for a negative amount, the whole dollars, ".", and
// the six-digit fraction without trailing zeros but with at least two digits (1500000 -> "1.50",
// -2500 -> "-0.0025", INT64_MIN -> "-9223372036854.775808").
std::string money(std::int64_t micros);

// Unix milliseconds as RFC 3339 UTC text ("1970-01-01T00:00:01.5Z"; the fraction only when the
// milliseconds are not zero, without trailing zeros). Instants outside the years 0000 to 9999 fail
// with "Exchange sent an invalid message".
util::Result<std::string> utc(std::int64_t millis);

// True when the integer lies in 0 ..= 2^53 - 1.
constexpr bool safe_instant(std::int64_t value) { return value >= 0 && value <= kMaxSafeInteger; }
constexpr bool safe_count(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(kMaxSafeInteger);
}
constexpr bool safe_id(std::uint64_t value) { return value >= 1 && safe_count(value); }

// The codec of a member that may be left out (declare it `defaulted`) but, when given, must hold a
// proper value: null is refused like any other value of the wrong type. Writes none as null.
template <util::json::CodecType C>
struct Present {
  using value_type = std::optional<typename C::value_type>;
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    if (in.is_null()) return cx.invalid_type(in, "a value that is not null");
    return C::read(in, out.emplace(), cx);
  }
  static void write(const value_type& value, util::json::Writer& w) {
    if (value) {
      C::write(*value, w);
    } else {
      w.null();
    }
  }
};

// `present` for a binary64: any JSON number (integers converted to the nearest binary64);
// null and every other type refused.
util::Result<double> present(const nlohmann::json& value);

}  // namespace exchange::protocol::wire
