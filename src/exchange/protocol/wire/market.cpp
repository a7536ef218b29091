/*
 * Maps the market feed's payloads to structs and turns a received list of candles into a numeric
 * series. The records only move members across; closes then tests each candle against the series
 * and against the one before it. It is all or nothing: the first bad candle refuses the whole
 * series.
 */
#include "exchange/protocol/wire/market.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// Walks the candles once and keeps the received order without sorting. An empty candle list gives
// an empty series, not a failure; the limit on the number of candles is not tested here.
util::Result<std::vector<MinuteClose>> closes(const Closes& series) {
  const auto refuse = [] { return util::fail(std::string(kInvalidMessage)); };
  std::vector<MinuteClose> out;
  out.reserve(series.candles.size());
  for (const Candle& candle : series.candles) {
    if (candle.asset != series.asset || candle.source != series.source) return refuse();
    // The range is tested first because the addition below relies on it. An open_time of 120000
    // passes as minute 2; 120001 is refused.
    if (!safe_instant(candle.open_time) || candle.open_time % 60000 != 0) return refuse();
    // open_time <= 2^53 - 1, so the sum cannot overflow.
    if (candle.end_time != candle.open_time + 60000) return refuse();
    // The text form has to be checked apart from the conversion, since std::from_chars by itself
    // also takes exponents, "inf" and "nan".
    if (!decimal(candle.close)) return refuse();
    double value = 0;
    const char* first = candle.close.data();
    const char* last = first + candle.close.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // A value outside the range of double sets the error, and text left over after the number
    // shows as end != last. Writing !(value > 0) refuses zero and negatives, and NaN as well.
    if (error != std::errc{} || end != last || !std::isfinite(value) || !(value > 0)) {
      return refuse();
    }
    // The point is named by the candle's end: open_time 120000 has end_time 180000 and becomes
    // minute 3.
    const std::int64_t minute = candle.end_time / 60000;
    // Equal minutes are refused along with falling ones, but gaps pass: 3, 5 is accepted, 3, 3 is
    // not.
    if (!out.empty() && minute <= out.back().first) return refuse();
    out.emplace_back(minute, value);
  }
  return out;
}

const util::json::Record<FeedStatus>& json_record(util::json::Tag<FeedStatus>) {
  static const auto record = util::json::Record<FeedStatus>("FeedStatus")
                                 .required("asset", &FeedStatus::asset)
                                 .required("status", &FeedStatus::status)
                                 .required("since", &FeedStatus::since)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Tick>& json_record(util::json::Tag<Tick>) {
  static const auto record = util::json::Record<Tick>("Tick")
                                 .required("source", &Tick::source)
                                 .required("asset", &Tick::asset)
                                 .required("price", &Tick::price)
                                 .required("observed_at", &Tick::observed_at)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// The close stays text here, so the exact decimal survives reading and writing; only closes turns
// it into a double.
const util::json::Record<Candle>& json_record(util::json::Tag<Candle>) {
  static const auto record = util::json::Record<Candle>("Candle")
                                 .required("source", &Candle::source)
                                 .required("asset", &Candle::asset)
                                 .required("open_time", &Candle::open_time)
                                 .required("end_time", &Candle::end_time)
                                 .required("close", &Candle::close)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Closes>& json_record(util::json::Tag<Closes>) {
  static const auto record = util::json::Record<Closes>("Closes")
                                 .required("source", &Closes::source)
                                 .required("asset", &Closes::asset)
                                 .required("as_of", &Closes::as_of)
                                 .required("candles", &Closes::candles)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
