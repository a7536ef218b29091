/*
 * Formats fill prices as dollar text and describes the JSON form of fills and of the open
 * positions that contain them.
 */
#include "exchange/fill.hpp"

#include "util/json/json.hpp"

namespace exchange {

std::string fill_price(std::uint64_t thousandths) {
  std::string fraction = std::to_string(thousandths % 1000);
  // Pads the remainder to three digits: 12005 leaves "5", which becomes "005" and gives "12.005".
  // A remainder below 1000 has at most three digits, so the subtraction cannot wrap.
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(thousandths / 1000) + "." + fraction;
}

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>) {
  // Only `role` may be missing.
  static const auto record = util::json::Record<Fill>("Fill")
                                 .required("id", &Fill::id)
                                 .required("contract", &Fill::contract)
                                 .required("size", &Fill::size)
                                 .required("price", &Fill::price)
                                 .required("fee", &Fill::fee)
                                 .defaulted("role", &Fill::role)
                                 .skip_unknown();
  return record;
}

const util::json::Record<OpenPosition>& json_record(util::json::Tag<OpenPosition>) {
  // The nested fill follows the rules of the `Fill` record above.
  static const auto record = util::json::Record<OpenPosition>("OpenPosition")
                                 .required("fill", &OpenPosition::fill)
                                 .required("locked", &OpenPosition::locked)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange
