/*
 * Numbers fills for display and converts a checkpoint to and from its JSON text. One record drives
 * both directions: encode writes through it and decode reads through it, so a field missing from
 * the record is lost at the next restart.
 */
#include "exchange/protocol/replay/checkpoint.hpp"

#include <algorithm>

#include "util/json/json.hpp"

namespace exchange::protocol::replay {
namespace {

// Maps keyed by a display id: the key is the decimal text of the id; a repeated key keeps its last
// value.
template <typename V>
using DisplayIdMap = util::json::KeyedMapCodec<util::json::Codec<V>, util::json::DecimalKey,
                                               util::json::MapRules{util::json::Repeats::keep_last,
                                                                    util::json::BadKeys::refuse}>;

}  // namespace

// Only looks up or proposes a number. The caller must enter it in fill_ids, or the next unknown
// fill gets the same one.
std::uint64_t Checkpoint::display_id(const std::string& fill_id) const {
  if (const auto found = fill_ids.find(fill_id); found != fill_ids.end()) return found->second;
  // With ids 1 and 4 given, a new fill gets 5, as gaps are not refilled; with an empty map it gets
  // 0 + 1 = 1.
  std::uint64_t largest = 0;
  for (const auto& [id, display] : fill_ids) largest = std::max(largest, display);
  return largest + 1;
}

const util::json::Record<Checkpoint>& json_record(util::json::Tag<Checkpoint>) {
  static const auto record =
      util::json::Record<Checkpoint>("Checkpoint")
          .defaulted("maker_risk", &Checkpoint::maker_risk)
          .defaulted("custom", &Checkpoint::custom)
          .defaulted("price_ticks", &Checkpoint::price_ticks)
          .optional("cursor", &Checkpoint::cursor)
          .required("seen_cursors", &Checkpoint::seen_cursors)
          .required("fill_ids", &Checkpoint::fill_ids)
          .defaulted("fills", &Checkpoint::fills)
          .defaulted<DisplayIdMap<std::string>>("fill_outcomes", &Checkpoint::fill_outcomes)
          .defaulted<DisplayIdMap<std::int64_t>>("fill_times", &Checkpoint::fill_times)
          .defaulted("history_cursors", &Checkpoint::history_cursors)
          .defaulted("settled_fill_ids", &Checkpoint::settled_fill_ids)
          .defaulted("positions", &Checkpoint::positions)
          .defaulted("sheet_history", &Checkpoint::sheet_history)
          .skip_unknown();
  return record;
}

std::string encode(const Checkpoint& checkpoint) { return util::json::to_text(checkpoint); }

util::Result<Checkpoint> decode(std::string_view text) {
  auto read = util::json::decode_text<Checkpoint>(text);
  // The decoder's own error detail is dropped for this fixed sentence.
  if (!read) return util::fail("Saved event checkpoint is invalid");
  return std::move(*read);
}

}  // namespace exchange::protocol::replay
