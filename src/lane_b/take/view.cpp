/*
 * Describes the JSON form of View as one record that ties each key to a member, so the reply of an
 * action is written from a plain struct with no code of its own per field.
 */
#include "lane_b/take/view.hpp"

#include "util/json/json.hpp"
#include "util/json/tagged_variant.hpp"

namespace lane_b::take {

const util::json::Record<View>& json_record(util::json::Tag<View>) {
  // Members held in std::optional go in through optional, the others through required. A new
  // member of View needs its entry here too: without one it would still count in the defaulted
  // comparison but be absent from the JSON.
  static const auto record = util::json::Record<View>("View")
                                 .optional("draft", &View::draft)
                                 .optional("compiler", &View::compiler)
                                 .required("request_ids", &View::request_ids)
                                 .required("requests", &View::requests)
                                 .required("assets", &View::assets)
                                 .required("capability", &View::capability)
                                 .optional("server_now", &View::server_now)
                                 .optional("next_cursor", &View::next_cursor)
                                 .required("pending_accepts", &View::pending_accepts)
                                 .required("queued_accepts", &View::queued_accepts)
                                 .optional("preview", &View::preview)
                                 .optional("described", &View::described)
                                 .optional("describe_error", &View::describe_error)
                                 .optional("preview_error", &View::preview_error)
                                 .optional("confirmation", &View::confirmation)
                                 .optional("notice", &View::notice);
  return record;
}

}  // namespace lane_b::take
