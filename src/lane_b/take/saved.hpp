#pragma once

// The durable part of the Take lane for one account: the saved draft, the requests the user
// created or followed, a create whose outcome is not known yet and the accepts sent whose outcome
// is not known yet. One compact JSON file per account, {"draft", "request_ids", "creation",
// "pending_accepts"} in this order, without a version number.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/gateway/payloads.hpp"
#include "lane_b/take/draft.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

// A request being created: the client request id sent and the draft it was made from. Keys other
// than these two are ignored on reading.
struct Creation {
  std::string client_id;
  Draft draft;

  bool operator==(const Creation&) const = default;
};

struct Saved {
  std::optional<Draft> draft;
  std::vector<std::string> request_ids;  // in the order first seen
  std::optional<Creation> creation;
  // By request id, in ascending byte order.
  std::map<std::string, exchange::custom::gateway::Accept> pending_accepts;

  bool operator==(const Saved&) const = default;
};

const util::json::Record<Creation>& json_record(util::json::Tag<Creation>);
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

}  // namespace lane_b::take
