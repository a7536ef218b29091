/*
 * Binds a settlement candle to its JSON keys. Since end_time is exclusive, a one-minute candle
 * opening at 0 ends at 60000. Keeping the close as text preserves "1.50", which a number would
 * turn into 1.5.
 */
#include "exchange/custom/candle.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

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

}  // namespace exchange::custom
