/*
 * Turns application snapshots into event text pushed to the page, or into the JSON values that
 * commands reply with.
 */
#include "lib/snapshot_push.hpp"

#include "util/json/json.hpp"

namespace lib {

PushSnapshot push_to(platform::shell::AppHandle app) {
  return [app](const core::AppSnapshot& snapshot) {
    return app.emit_text("exchange-snapshot", snapshot.to_text());
  };
}

nlohmann::json to_value(const core::AppSnapshot& snapshot) {
  util::json::ValueWriter writer;
  snapshot.write(writer);
  return writer.take();
}

}  // namespace lib
