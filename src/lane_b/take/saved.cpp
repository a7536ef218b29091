/*
 * Tells the JSON codec how the saved Take types map to keys, through records built once on first
 * use.
 */
#include "lane_b/take/saved.hpp"

#include "util/json/json.hpp"

namespace lane_b::take {

const util::json::Record<Creation>& json_record(util::json::Tag<Creation>) {
  static const auto record = util::json::Record<Creation>("Creation")
                                 .required("client_id", &Creation::client_id)
                                 .required("draft", &Creation::draft)
                                 .skip_unknown();
  return record;
}

// The order here is the key order in the file. The draft and the creation may be absent, while the
// two collections must be present.
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>) {
  static const auto record = util::json::Record<Saved>("Saved")
                                 .optional("draft", &Saved::draft)
                                 .required("request_ids", &Saved::request_ids)
                                 .optional("creation", &Saved::creation)
                                 .required("pending_accepts", &Saved::pending_accepts);
  return record;
}

}  // namespace lane_b::take
