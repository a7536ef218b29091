/*
 * Converts between text and numbers for the risk model. Money stays in whole micro-USD so that no
 * amount is rounded, while other decimals become doubles after a strict syntax check.
 */
#include "maker_risk/values.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "exchange/protocol/wire/asset_name.hpp"
#include "maker_terminal/pnl/cash_settlement.hpp"

namespace maker_risk {

std::optional<std::uint64_t> money_micro(std::string_view text) {
  const auto micros = maker_terminal::pnl::micro_usd(text);
  // The bound is tested before the cast, which would otherwise wrap a larger amount.
  if (!micros || *micros > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*micros);
}

std::string money_text(util::Int128 micros) {
  const util::Int128 whole = micros / 1'000'000;
  std::string fraction = util::to_decimal(micros % 1'000'000);
  // Restores leading zeros: 12050000 leaves a remainder of 50000, padded to "050000", giving
  // "12.050000". A negative amount would break the padding.
  fraction.insert(0, 6 - fraction.size(), '0');
  return util::to_decimal(whole) + "." + fraction;
}

// Scans the syntax first because from_chars alone would accept "inf" and "nan".
std::optional<double> decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const auto skip_digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  std::size_t digits = skip_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skip_digits();
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (skip_digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The syntax is settled; from_chars does the rounding (it takes no "+", so start after it).
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  // A text such as "1e999" passes the scan and is refused here as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool asset_symbol(std::string_view text) { return exchange::protocol::wire::AssetName::valid(text); }

}  // namespace maker_risk
