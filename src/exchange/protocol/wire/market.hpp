#pragma once

// The market feed: whether an asset's price feed is live, single price observations, and the
// recent one-minute closes of an asset with their conversion into a checked series. The readers
// check the JSON shape only; the bounds in the comments are checked by the payload dispatcher
// (decode.hpp) and by `closes`.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exchange/feed_liveness.hpp"
#include "exchange/protocol/wire/enums.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

// Payload of "feed_status".
struct FeedStatus {
  std::string asset;  // an asset name
  FeedLiveness status = FeedLiveness::live;
  std::int64_t since = 0;  // Unix ms, 0 ..= 2^53 - 1

  bool operator==(const FeedStatus&) const = default;
};

// Payload of "price_tick".
struct Tick {
  Source source = Source::binance_spot;
  std::string asset;             // an asset name
  std::string price;             // canonical positive decimal text
  std::int64_t observed_at = 0;  // Unix ms, 0 ..= 2^53 - 1

  bool operator==(const Tick&) const = default;
};

// One one-minute candle as the exchange reports it; also the settlement candle of a standard
// settlement.
struct Candle {
  Source source = Source::binance_spot;
  std::string asset;
  std::int64_t open_time = 0;  // Unix ms, start of the minute
  std::int64_t end_time = 0;   // Unix ms, exclusive end: open_time + 60000
  std::string close;           // exact decimal text

  bool operator==(const Candle&) const = default;
};

// Payload of "recent_closes": the latest candles of one asset from one source.
struct Closes {
  Source source = Source::binance_spot;
  std::string asset;            // an asset name
  std::int64_t as_of = 0;       // Unix ms, 0 ..= 2^53 - 1
  std::vector<Candle> candles;  // at most 1440

  bool operator==(const Closes&) const = default;
};

// One point of a close series: whole minutes since the epoch (the candle's end) and its close.
using MinuteClose = std::pair<std::int64_t, double>;

// The checked series of a Closes, in the order received: every candle of the series' asset and
// source, on a whole minute, one minute long, with a positive close that is finite as binary64,
// minutes strictly rising. Any failure: "Exchange sent an invalid message".
util::Result<std::vector<MinuteClose>> closes(const Closes& series);

const util::json::Record<FeedStatus>& json_record(util::json::Tag<FeedStatus>);
const util::json::Record<Tick>& json_record(util::json::Tag<Tick>);
const util::json::Record<Candle>& json_record(util::json::Tag<Candle>);
const util::json::Record<Closes>& json_record(util::json::Tag<Closes>);

}  // namespace exchange::protocol::wire
