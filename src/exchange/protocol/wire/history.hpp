#pragma once

// The account's durable event history and its open positions, page by page. Each list mixes the
// standard records of this folder with the custom market's; the pages are read without the frame
// checks of fills and settlements (the protocol state decides what to do with what was read).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exchange/custom/fill.hpp"
#include "exchange/custom/position.hpp"
#include "exchange/custom/settlement.hpp"
#include "exchange/protocol/wire/fill.hpp"
#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

// The alternatives of HistoryEvent, one entry of the event history, tagged by "type"
// ("custom_fill", "custom_settlement", "fill", "settlement").
struct HistoryEventCustomFill {
  std::string cursor;
  std::int64_t occurred_at = 0;
  custom::Fill payload;

  bool operator==(const HistoryEventCustomFill&) const = default;
};

struct HistoryEventCustomSettlement {
  std::string cursor;
  std::int64_t occurred_at = 0;
  custom::Settlement payload;
  custom::Fill fill;  // the settled fill

  bool operator==(const HistoryEventCustomSettlement&) const = default;
};

struct HistoryEventFill {
  std::string cursor;
  std::int64_t occurred_at = 0;
  wire::Fill payload;

  bool operator==(const HistoryEventFill&) const = default;
};

struct HistoryEventSettlement {
  std::string cursor;
  std::int64_t occurred_at = 0;
  wire::Settlement payload;
  wire::Fill fill;  // the settled fill

  bool operator==(const HistoryEventSettlement&) const = default;
};

struct HistoryEvent {
  using CustomFill = HistoryEventCustomFill;
  using CustomSettlement = HistoryEventCustomSettlement;
  using Fill = HistoryEventFill;
  using Settlement = HistoryEventSettlement;
  using Event = std::variant<CustomFill, CustomSettlement, Fill, Settlement>;

  Event event;

  // The event's cursor in the account's event log and its creation instant, whatever its kind.
  const std::string& cursor() const;
  std::int64_t occurred_at() const;

  bool operator==(const HistoryEvent&) const = default;
};

// Payload of "history_page" and the body of "/history…", newest event first.
struct HistoryPage {
  std::string account_id;
  std::int64_t as_of = 0;
  std::string head_cursor;
  std::string snapshot_cursor;
  std::optional<std::string> next_cursor;  // none on the last page
  std::vector<HistoryEvent> events;

  bool operator==(const HistoryPage&) const = default;
};

// One open standard position.
struct Position {
  wire::Fill fill;
  std::int64_t locked = 0;  // micro-USD, fee excluded

  bool operator==(const Position&) const = default;
};

// One row of a positions page: read as a custom position first, then as a standard one.
struct PositionRow {
  using Row = std::variant<custom::Position, Position>;
  Row row;

  bool operator==(const PositionRow&) const = default;
};

// Payload of "positions_page" and the body of "/positions…", newest fill first.
struct PositionsPage {
  std::string account_id;
  std::int64_t as_of = 0;
  std::string head_cursor;
  std::string snapshot_cursor;
  std::optional<std::string> next_cursor;
  std::vector<PositionRow> positions;

  bool operator==(const PositionsPage&) const = default;
};

const util::json::Record<HistoryEvent::CustomFill>& json_record(
    util::json::Tag<HistoryEvent::CustomFill>);
const util::json::Record<HistoryEvent::CustomSettlement>& json_record(
    util::json::Tag<HistoryEvent::CustomSettlement>);
const util::json::Record<HistoryEvent::Fill>& json_record(util::json::Tag<HistoryEvent::Fill>);
const util::json::Record<HistoryEvent::Settlement>& json_record(
    util::json::Tag<HistoryEvent::Settlement>);
const util::json::TaggedVariant<HistoryEvent::Event>& json_variant(
    util::json::Tag<HistoryEvent::Event>);
const util::json::Record<HistoryPage>& json_record(util::json::Tag<HistoryPage>);
const util::json::Record<Position>& json_record(util::json::Tag<Position>);
const util::json::Record<PositionsPage>& json_record(util::json::Tag<PositionsPage>);
// An event reads and writes as its tagged variant alone.
util::json::MemberCodec<&HistoryEvent::event> json_codec(util::json::Tag<HistoryEvent>);
// Untagged: a custom position when the custom reader accepts the row, else a standard position,
// else "data did not match any variant of untagged enum PositionRow".
const util::json::UntaggedVariant<PositionRow::Row>& json_untagged(
    util::json::Tag<PositionRow::Row>);
util::json::MemberCodec<&PositionRow::row> json_codec(util::json::Tag<PositionRow>);

}  // namespace exchange::protocol::wire
