/*
 * Maps the maker's settings, their update and its acknowledgment to JSON, one shared table per
 * type, built on first use. The acknowledgment nests the settings, so a change to the settings
 * table changes both bodies.
 */
#include "exchange/custom/gateway/settings/maker_settings.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::gateway::settings {

using util::json::Record;
using util::json::Tag;

const Record<MakerSettings>& json_record(Tag<MakerSettings>) {
  static const auto record = Record<MakerSettings>("MakerSettings")
                                 .required("max_live_quotes", &MakerSettings::max_live_quotes)
                                 .required("current_live_quotes", &MakerSettings::current_live_quotes)
                                 .skip_unknown();
  return record;
}

// Keep these calls in the struct's declaration order, which is the key order promised for the
// compact text.
const Record<MakerSettingsUpdate>& json_record(Tag<MakerSettingsUpdate>) {
  static const auto record = Record<MakerSettingsUpdate>("MakerSettingsUpdate")
                                 .required("update_id", &MakerSettingsUpdate::update_id)
                                 .required("max_live_quotes", &MakerSettingsUpdate::max_live_quotes)
                                 .skip_unknown();
  return record;
}

// The settings field goes through the MakerSettings table above, so an acknowledgment lacking
// either of the two counts is refused as a whole.
const Record<MakerSettingsAck>& json_record(Tag<MakerSettingsAck>) {
  static const auto record = Record<MakerSettingsAck>("MakerSettingsAck")
                                 .required("update_id", &MakerSettingsAck::update_id)
                                 .required("settings", &MakerSettingsAck::settings)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom::gateway::settings
