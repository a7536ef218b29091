/*
 * Maps the two status enums to and from their JSON texts, one table for each. Each table is built
 * on the first call and the same object is returned from then on, so callers may hold the
 * reference.
 */
#include "exchange/custom/status.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Enum<QuoteStatus>& json_enum(util::json::Tag<QuoteStatus>) {
  using enum QuoteStatus;
  // The order of the rows should follow the enum declaration, since a refusal lists the names in
  // that order.
  static const auto table = util::json::Enum<QuoteStatus>{{live, "live"},
                                                          {won, "won"},
                                                          {lost, "lost"},
                                                          {expired, "expired"},
                                                          {withdrawn, "withdrawn"},
                                                          {rejected, "rejected"}}
                                .unit_map_form("string or map");
  return table;
}

const util::json::Enum<RequestStatus>& json_enum(util::json::Tag<RequestStatus>) {
  using enum RequestStatus;
  // "rejected" and "expired" also occur among the quote statuses; the tag argument selects the
  // table, so the shared texts do not clash.
  static const auto table = util::json::Enum<RequestStatus>{{open, "open"},
                                                            {accepted, "accepted"},
                                                            {filled, "filled"},
                                                            {rejected, "rejected"},
                                                            {expired, "expired"},
                                                            {cancelled, "cancelled"}}
                                .unit_map_form("string or map");
  return table;
}

}  // namespace exchange::custom
