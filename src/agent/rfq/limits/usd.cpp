/*
 * Converts between dollar text and a whole count of micro-USD without floating point. parse checks
 * the grammar first, then builds the dollar and fraction parts separately and joins them under the
 * kMax bound. The JSON codec goes through the same parse and to_string, so both routes accept and
 * produce the same text.
 */
#include "agent/rfq/limits/usd.hpp"

#include "agent/rfq/limits/usd_json.hpp"

namespace agent::rfq::limits {

std::expected<Usd, Error> Usd::parse(std::string_view text) {
  const auto invalid = std::unexpected(Error::InvalidMoney);
  if (text.empty() || text.size() > 64) return invalid;
  const std::size_t point = text.find('.');
  // Without a point, find gives npos and substr takes the whole text.
  std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view s) {
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (whole.empty() || !all_digits(whole)) return invalid;
  if (point != std::string_view::npos && (fraction.empty() || !all_digits(fraction))) {
    return invalid;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Counted after the trailing zeros are gone, so "1.2300000" passes and "1.0000001" is refused.
  if (fraction.size() > 6) return invalid;

  std::uint64_t dollars = 0;
  for (const char c : whole) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently to a small
    // amount.
    if (dollars > (UINT64_MAX - digit) / 10) return std::unexpected(Error::AmountOverflow);
    dollars = dollars * 10 + digit;
  }
  std::uint64_t micros_part = 0;
  // Missing digits count as zeros: "5" becomes 500,000 and "05" becomes 50,000.
  for (std::size_t i = 0; i < 6; ++i) {
    micros_part = micros_part * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  if (dollars > UINT64_MAX / 1'000'000) return std::unexpected(Error::AmountOverflow);
  const std::uint64_t scaled = dollars * 1'000'000;
  // For "9223372036854.775808" the whole dollars leave room for 775,807 micro-USD, so a fraction
  // of 775,808 is refused.
  if (scaled > kMax || micros_part > kMax - scaled) return std::unexpected(Error::AmountOverflow);
  return Usd(scaled + micros_part);
}

std::string Usd::to_string() const {
  std::string fraction = std::to_string(micros_ % 1'000'000);
  // Restores the leading zeros that the number lost: 12,500 micro-USD gives "12500", then
  // "012500", and the text "0.012500".
  fraction.insert(0, 6 - fraction.size(), '0');
  return std::to_string(micros_ / 1'000'000) + "." + fraction;
}

}  // namespace agent::rfq::limits

namespace util::json {

bool Codec<agent::rfq::limits::Usd>::read(const nlohmann::json& in, value_type& out,
                                          ReadContext& cx) {
  if (!in.is_string()) return cx.invalid_type(in, "a string");
  auto parsed = value_type::parse(in.get_ref<const std::string&>());
  if (!parsed) return cx.fail(std::string(agent::rfq::limits::message(parsed.error())));
  out = *parsed;
  return true;
}

void Codec<agent::rfq::limits::Usd>::write(const value_type& value, Writer& w) {
  w.string(value.to_string());
}

}  // namespace util::json
