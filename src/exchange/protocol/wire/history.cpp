/*
 * Maps pages of the account's event history and of its open positions to structs. The two lists
 * mix standard and custom records in different ways: a history event names its kind in a "type"
 * member, which selects the alternative, while a position row has no such tag and is told apart by
 * which reader accepts it. Both page types share the same account, time and cursor members, and
 * differ in the list they carry.
 */
#include "exchange/protocol/wire/history.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// The lambda's explicit return type matters: with plain auto it would return a copy, and the
// caller would get a reference to a destroyed string. The reference points into this event, so it
// lasts only while the event lives and keeps its alternative.
const std::string& HistoryEvent::cursor() const {
  return std::visit([](const auto& e) -> const std::string& { return e.cursor; }, event);
}

// Compiles only while each alternative has an occurred_at, so a new kind of event must bring both
// this member and cursor.
std::int64_t HistoryEvent::occurred_at() const {
  return std::visit([](const auto& e) { return e.occurred_at; }, event);
}

// Describes the members beside the tag; "type" is not listed here because the variant below
// handles it.
const util::json::Record<HistoryEvent::CustomFill>& json_record(
    util::json::Tag<HistoryEvent::CustomFill>) {
  using E = HistoryEvent::CustomFill;
  static const auto record = util::json::Record<E>("CustomFill")
                                 .required("cursor", &E::cursor)
                                 .required("occurred_at", &E::occurred_at)
                                 .required("payload", &E::payload)
                                 .skip_unknown();
  return record;
}

// A settlement event carries the settled fill beside its payload, and it is required, so the trade
// is known without looking for its fill event on another page.
const util::json::Record<HistoryEvent::CustomSettlement>& json_record(
    util::json::Tag<HistoryEvent::CustomSettlement>) {
  using E = HistoryEvent::CustomSettlement;
  static const auto record = util::json::Record<E>("CustomSettlement")
                                 .required("cursor", &E::cursor)
                                 .required("occurred_at", &E::occurred_at)
                                 .required("payload", &E::payload)
                                 .required("fill", &E::fill)
                                 .skip_unknown();
  return record;
}

// Inside this function E is the event wrapper, not the wire Fill; the trade itself is the
// wrapper's payload and is read by the wire Fill record.
const util::json::Record<HistoryEvent::Fill>& json_record(util::json::Tag<HistoryEvent::Fill>) {
  using E = HistoryEvent::Fill;
  static const auto record = util::json::Record<E>("Fill")
                                 .required("cursor", &E::cursor)
                                 .required("occurred_at", &E::occurred_at)
                                 .required("payload", &E::payload)
                                 .skip_unknown();
  return record;
}

const util::json::Record<HistoryEvent::Settlement>& json_record(
    util::json::Tag<HistoryEvent::Settlement>) {
  using E = HistoryEvent::Settlement;
  static const auto record = util::json::Record<E>("Settlement")
                                 .required("cursor", &E::cursor)
                                 .required("occurred_at", &E::occurred_at)
                                 .required("payload", &E::payload)
                                 .required("fill", &E::fill)
                                 .skip_unknown();
  return record;
}

// The tag names are tied to the alternatives of HistoryEvent::Event by position alone:
// "custom_settlement" is second in both lists. Reordering one list without the other would read
// events with the wrong record, so change them together.
const util::json::TaggedVariant<HistoryEvent::Event>& json_variant(
    util::json::Tag<HistoryEvent::Event>) {
  static const auto variant =
      util::json::TaggedVariant<HistoryEvent::Event>(
          "HistoryEvent", "type", {"custom_fill", "custom_settlement", "fill", "settlement"})
          .array_form();
  return variant;
}

// next_cursor is the only member that may be missing, and its absence ends the paging; a page with
// an empty events list still has to send the list.
const util::json::Record<HistoryPage>& json_record(util::json::Tag<HistoryPage>) {
  static const auto record = util::json::Record<HistoryPage>("HistoryPage")
                                 .required("account_id", &HistoryPage::account_id)
                                 .required("as_of", &HistoryPage::as_of)
                                 .required("head_cursor", &HistoryPage::head_cursor)
                                 .required("snapshot_cursor", &HistoryPage::snapshot_cursor)
                                 .optional("next_cursor", &HistoryPage::next_cursor)
                                 .required("events", &HistoryPage::events)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// The fill is nested under its own member, so a standard row has the two members "fill" and
// "locked" at its top level.
const util::json::Record<Position>& json_record(util::json::Tag<Position>) {
  static const auto record = util::json::Record<Position>("Position")
                                 .required("fill", &Position::fill)
                                 .required("locked", &Position::locked)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<PositionsPage>& json_record(util::json::Tag<PositionsPage>) {
  static const auto record = util::json::Record<PositionsPage>("PositionsPage")
                                 .required("account_id", &PositionsPage::account_id)
                                 .required("as_of", &PositionsPage::as_of)
                                 .required("head_cursor", &PositionsPage::head_cursor)
                                 .required("snapshot_cursor", &PositionsPage::snapshot_cursor)
                                 .optional("next_cursor", &PositionsPage::next_cursor)
                                 .required("positions", &PositionsPage::positions)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// The order of the alternatives in PositionRow::Row decides the result for a row that both readers
// would accept: custom::Position stands first and wins.
const util::json::UntaggedVariant<PositionRow::Row>& json_untagged(
    util::json::Tag<PositionRow::Row>) {
  static const util::json::UntaggedVariant<PositionRow::Row> variant("PositionRow");
  return variant;
}

}  // namespace exchange::protocol::wire
