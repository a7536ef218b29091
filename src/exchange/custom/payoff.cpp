/*
 * Maps a payoff to the single required key `sum`, so a payoff without it fails to read instead of
 * becoming an empty sum.
 */
#include "exchange/custom/payoff.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Payoff>& json_record(util::json::Tag<Payoff>) {
  static const auto record = util::json::Record<Payoff>("Payoff")
                                 .required("sum", &Payoff::sum)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
