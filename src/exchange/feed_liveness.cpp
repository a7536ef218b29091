/*
 * Ties each feed state to its JSON text through one table, built on first use and shared
 * afterwards.
 */
#include "exchange/feed_liveness.hpp"

#include "util/json/json.hpp"

namespace exchange {

const util::json::Enum<FeedLiveness>& json_enum(util::json::Tag<FeedLiveness>) {
  static const util::json::Enum<FeedLiveness> table{{FeedLiveness::live, "live"},
                                                    {FeedLiveness::paused, "paused"}};
  return table;
}

}  // namespace exchange
