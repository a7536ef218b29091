#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/rfq/limits/error.hpp"

namespace agent::rfq::limits {

// An exact dollar amount (its JSON codec is in usd_json.hpp): an unsigned count of micro-USD (1 USD = 1,000,000). Every parsed amount
// is at most 2^63 - 1 micro-USD, so the sum of two parsed amounts cannot wrap.
class Usd {
 public:
  static constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;  // 2^63 - 1

  constexpr Usd() = default;
  static constexpr Usd from_micros(std::uint64_t micros) { return Usd(micros); }

  // Reads decimal text: 1 to 64 bytes, ASCII digits with at most one ".", no sign, at most six
  // fractional digits once trailing zeros are dropped ("007.10" is 7.1 dollars, "1." and ".5" are
  // refused). Never rounds. InvalidMoney for text outside the grammar, AmountOverflow above the
  // bound.
  static std::expected<Usd, Error> parse(std::string_view text);

  constexpr std::uint64_t micros() const { return micros_; }

  // The canonical text: whole dollars, a point and exactly six digits ("0.000000", "12.500000").
  std::string to_string() const;

  constexpr auto operator<=>(const Usd&) const = default;

 private:
  constexpr explicit Usd(std::uint64_t micros) : micros_(micros) {}
  std::uint64_t micros_ = 0;
};

}  // namespace agent::rfq::limits
