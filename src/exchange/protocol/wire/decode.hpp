#pragma once

// Decoding what the exchange sends: one WebSocket text frame (decode_ws) or one HTTP response body
// of a read (decode_http) becomes one typed message or the sentence "Exchange sent an invalid
// message". Frames of the custom market are checked whole against the derived envelope documents
// and decoded into exchange::custom::Message; their sentences pass through unchanged ("Exchange
// sent an invalid custom message", or the schema registry's build failure). Nothing of a refused
// frame or body survives, and nothing is kept between calls: all of it is pure and may run on any
// thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "exchange/custom/message.hpp"
#include "exchange/protocol/wire/account.hpp"
#include "exchange/protocol/wire/api_error.hpp"
#include "exchange/protocol/wire/catalog.hpp"
#include "exchange/protocol/wire/envelope.hpp"
#include "exchange/protocol/wire/fill.hpp"
#include "exchange/protocol/wire/history.hpp"
#include "exchange/protocol/wire/market.hpp"
#include "exchange/protocol/wire/sheet.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "util/json/decode.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

// A kind that no record here reads, kept by name; a success, not an error.
struct Unknown {
  std::string kind;

  bool operator==(const Unknown&) const = default;
};

// One payload per message kind. In order: Custom (every kind for which
// custom::Message::server_kind is true), Unknown, Heartbeat ("heartbeat"), "feed_status",
// "history_page", "positions_page", "sheet_history_page", "catalog", Account
// ("account_snapshot"), Tick ("price_tick"), "fill", "settlement", Closes ("recent_closes"),
// "sheet_snapshot", "sheet_ack", CancelAck ("cancel_all_sheets_ack"), "resume_ack", and Error
// ("error").
using Payload =
    std::variant<custom::Message, Unknown, ServerHeartbeat, FeedStatus, HistoryPage, PositionsPage,
                 SheetHistoryPage, Catalog, Account, Tick, Fill, Settlement, Closes, SheetSnapshot,
                 SheetAck, CancelAck, ResumeAck, ApiError>;

struct Decoded {
  std::optional<std::uint64_t> id;    // the frame's correlation id; none for HTTP bodies
  std::optional<std::string> path;    // the request path of an HTTP body; none for frames
  std::optional<std::string> cursor;  // the account event cursor of durable events
  Payload payload;
  std::int64_t server_ts = 0;  // the frame's (or heartbeat's) server time; 0 for HTTP bodies
};

// One server WebSocket text frame.
util::Result<Decoded> decode_ws(std::string_view text);

// One HTTP response body, its kind chosen by the request path (query included): exactly "/sheet",
// "/catalog" or "/account", or a path beginning "/market/", "/history", "/positions" or
// "/sheets/history".
util::Result<Decoded> decode_http(std::string_view path, std::string_view body);

// The payload of one message kind read into its record, with the per-kind checks (the same for
// frames and HTTP bodies).
util::Result<Payload> payload(std::string_view kind, nlohmann::json value);
// The same for `value`, a part of the parsed `text`: every record refuses a key the text gave twice.
util::Result<Payload> payload(std::string_view kind, const util::json::ParsedText& text,
                              const nlohmann::json& value);

// A record read from a value by its reader, or "Exchange sent an invalid message"; no schema check.
template <typename T>
util::Result<T> parse(const nlohmann::json& value) {
  auto read = util::json::decode_detailed<T>(value);
  if (!read) return util::fail(std::string(kInvalidMessage));
  return std::move(*read);
}

// The same for `value`, a part of the parsed `text`.
template <typename T>
util::Result<T> parse(const util::json::ParsedText& text, const nlohmann::json& value) {
  auto read = util::json::decode_detailed<T>(text, value);
  if (!read) return util::fail(std::string(kInvalidMessage));
  return std::move(*read);
}

}  // namespace exchange::protocol::wire
