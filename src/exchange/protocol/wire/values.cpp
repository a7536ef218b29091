/*
 * Converts between wire values and text or numbers, keeping no state between calls. Amounts are
 * formatted with integer arithmetic alone, so no digit is lost to rounding. An instant first
 * passes a range check, then floored divisions split it into days, seconds of the day and
 * milliseconds, and the day count becomes a calendar date. A refused instant or number carries the
 * one shared message.
 */
#include "exchange/protocol/wire/values.hpp"

#include <cstdio>

#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMillis = -62167219200000;
constexpr std::int64_t kLastMillis = 253402300799999;

// Rounds toward minus infinity where C++ division truncates toward zero, so instants before 1970
// keep a non-negative remainder: floor_div(-1, 1000) is -1, which leaves 999 ms.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t days) {
  // Counts from 0000-03-01, so a leap day falls at the end of a counted year. Day 0 gives z
  // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10: 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the counted year that began the March before, hence the added 1.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year, month, day};
}

}  // namespace

bool decimal(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (!all_digits(whole)) return false;
  if (whole.size() > 1 && whole.front() == '0') return false;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (!all_digits(fraction)) return false;  // also refuses a second "."
  }
  // "0.00" passes the shape tests above and is refused here, having no digit other than zero.
  for (const char c : text) {
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

std::string money(std::int64_t micros) {
  const bool negative = micros < 0;
  // The magnitude as unsigned, so that INT64_MIN has one.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(micros)
                                           : static_cast<std::uint64_t>(micros);
  std::string fraction = std::to_string(magnitude % 1000000);
  // Restores the zeros that the division dropped: 2500 gives "2500", then "002500", which is
  // trimmed to "0025".
  fraction.insert(0, 6 - fraction.size(), '0');
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 1000000);
  out += '.';
  out += fraction;
  return out;
}

util::Result<std::string> utc(std::int64_t millis) {
  // Keeps the year within four digits and non-negative, which the unsigned cast and the format
  // below rely on.
  if (millis < kFirstMillis || millis > kLastMillis)
    return util::fail(std::string(kInvalidMessage));
  const std::int64_t seconds = floor_div(millis, 1000);
  const auto rest = static_cast<unsigned>(millis - seconds * 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  const auto of_day = static_cast<unsigned>(seconds - days * 86400);
  const Civil date = civil_from_days(days);
  char buffer[40];
  const int written = std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u",
                                    static_cast<unsigned>(date.year), date.month, date.day,
                                    of_day / 3600, of_day / 60 % 60, of_day % 60);
  std::string out(buffer, static_cast<std::size_t>(written));
  // A non-zero rest has a non-zero digit, so the trimming stops before the text is empty: 500
  // becomes "5".
  if (rest != 0) {
    std::snprintf(buffer, sizeof buffer, "%03u", rest);
    std::string digits(buffer, 3);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

util::Result<double> present(const nlohmann::json& value) {
  auto read = util::json::decode<std::optional<double>, Present<util::json::Codec<double>>>(value);
  if (!read) return util::fail(std::string(kInvalidMessage));
  // The first dereference opens the result, the second the optional, which is filled whenever the
  // read succeeds.
  return **read;
}

}  // namespace exchange::protocol::wire
