/*
 * Ties five structs to their JSON keys. Each overload builds a table that pairs key strings with
 * the members holding their values and returns a reference to it; the unnamed tag argument only
 * picks the overload by type. Keys are written out apart from the members, so renaming a member
 * leaves the JSON as it is, while editing a string changes it.
 */
#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/calculation/output.hpp"
#include "agent/rfq/calculation/settings_snapshot.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::calculation {

const util::json::Record<Output>& json_record(util::json::Tag<Output>) {
  // Built on the first call, which the language guards against concurrent callers, and kept until
  // the program exits, so the returned reference stays valid.
  static const auto record = util::json::Record<Output>("Output")
                                 .required("text", &Output::text)
                                 .required("peakMemoryMb", &Output::peak_memory_mb);
  return record;
}

const util::json::Record<SettingsSnapshot>& json_record(util::json::Tag<SettingsSnapshot>) {
  static const auto record = util::json::Record<SettingsSnapshot>("SettingsSnapshot")
                                 .required("memoryMb", &SettingsSnapshot::memory_mb)
                                 .required("minimumMb", &SettingsSnapshot::minimum_mb)
                                 .required("maximumMb", &SettingsSnapshot::maximum_mb)
                                 .required("notice", &SettingsSnapshot::notice);
  return record;
}

const util::json::Record<MarketPrice>& json_record(util::json::Tag<MarketPrice>) {
  // Keys here are snake_case like the members, unlike the camelCase ones of Output and
  // SettingsSnapshot, so the JSON must follow each struct's own spelling.
  static const auto record = util::json::Record<MarketPrice>("MarketPrice")
                                 .required("asset", &MarketPrice::asset)
                                 .required("source", &MarketPrice::source)
                                 .required("price", &MarketPrice::price)
                                 .required("observed_at", &MarketPrice::observed_at);
  return record;
}

const util::json::Record<Inputs>& json_record(util::json::Tag<Inputs>) {
  static const auto record = util::json::Record<Inputs>("Inputs")
                                 .required("rfq_id", &Inputs::rfq_id)
                                 .required("revision", &Inputs::revision)
                                 .required("contract", &Inputs::contract)
                                 .required("prices", &Inputs::prices)
                                 .required("candles", &Inputs::candles);
  return record;
}

const util::json::Record<Request>& json_record(util::json::Tag<Request>) {
  static const auto record = util::json::Record<Request>("Request").required("code", &Request::code);
  return record;
}

}  // namespace agent::rfq::calculation
