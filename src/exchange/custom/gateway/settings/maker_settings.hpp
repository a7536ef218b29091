#pragma once

// The maker's live-quote limit as the exchange keeps it: the settings read, the update that
// changes the limit and the exchange's acknowledgment of it. Written as compact text with keys in
// declaration order (the update's request body, the Make lane's journal) or as a JSON value.

#include <cstdint>

#include "util/json/fwd.hpp"

namespace exchange::custom::gateway::settings {

// "custom_maker_settings"
struct MakerSettings {
  std::uint64_t max_live_quotes = 0;      // the effective limit, 1 to 100
  std::uint64_t current_live_quotes = 0;  // quotes counting against it now

  bool operator==(const MakerSettings&) const = default;
};

// "custom_maker_settings_update"
struct MakerSettingsUpdate {
  std::uint64_t update_id = 0;
  std::uint64_t max_live_quotes = 0;

  bool operator==(const MakerSettingsUpdate&) const = default;
};

// "custom_maker_settings_ack": the settings in effect when the update was committed.
struct MakerSettingsAck {
  std::uint64_t update_id = 0;
  MakerSettings settings;

  bool operator==(const MakerSettingsAck&) const = default;
};

const util::json::Record<MakerSettings>& json_record(util::json::Tag<MakerSettings>);
const util::json::Record<MakerSettingsUpdate>& json_record(util::json::Tag<MakerSettingsUpdate>);
const util::json::Record<MakerSettingsAck>& json_record(util::json::Tag<MakerSettingsAck>);

}  // namespace exchange::custom::gateway::settings
