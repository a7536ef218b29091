/*
 * Holds the one table that turns a sheet-history row into JSON and back; member order and absence
 * rules live here.
 */
#include "exchange/history.hpp"

#include "util/json/json.hpp"

namespace exchange {

const util::json::Record<History>& json_record(util::json::Tag<History>) {
  using util::json::Absent;
  // Built by the first call and shared by later ones, even when several threads arrive together,
  // so the returned reference stays valid.
  static const auto record = util::json::Record<History>("History")
                                 .defaulted("sentAt", &History::sent_at)
                                 .required("version", &History::version)
                                 .optional("keyName", &History::key_name, Absent::omit)
                                 .optional("apiKeyId", &History::api_key_id, Absent::omit)
                                 .optional("createdAt", &History::created_at, Absent::omit)
                                 .required("changed", &History::changed)
                                 .required("reason", &History::reason)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange
