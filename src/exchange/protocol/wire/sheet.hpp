#pragma once

// The sheet lane's server records: the live sheet and its metadata, the acknowledgments of the
// client's sheet, resume and cancel-all frames, and the pages of sheet history; and `sheet`, which
// turns a snapshot's sheet into the protocol state's quoted assets.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exchange/protocol/wire/api_error.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol {
struct Asset;
}  // namespace exchange::protocol

namespace exchange::protocol::wire {

// The volatility grid as the exchange reports it; any JSON number, integers included.
struct ServerVol {
  double m1 = 0;   // "1m"
  double m5 = 0;   // "5m"
  double m15 = 0;  // "15m"
  double h1 = 0;   // "1h"
  double h4 = 0;   // "4h"
  double d1 = 0;   // "1d"

  bool operator==(const ServerVol&) const = default;
};

struct ServerParams {
  ServerVol vol;
  double edge = 0;
  std::uint64_t max_size = 0;

  bool operator==(const ServerParams&) const = default;
};

struct ServerSheet {
  std::string model;
  std::uint64_t ttl_s = 0;
  nlohmann::json assets;  // kept as read; `sheet` reads it

  bool operator==(const ServerSheet&) const = default;
};

// Payload of "sheet_snapshot" and the body of "/sheet"; every field none when absent or null.
struct SheetSnapshot {
  std::optional<std::string> sheet_id;
  std::optional<ServerSheet> sheet;  // none: no live sheet for this key
  std::optional<std::uint64_t> last_update_id;
  std::optional<std::string> api_key_id;
  std::optional<std::uint64_t> version;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> expires_at;

  bool operator==(const SheetSnapshot&) const = default;
};

// The alternatives of SheetAck, the payload of "sheet_ack", tagged by "status".
struct SheetAckAccepted {
  std::uint64_t update_id = 0;
  std::string sheet_id;
  std::int64_t expires_at = 0;
  std::optional<std::uint64_t> version;
  std::optional<std::int64_t> updated_at;

  bool operator==(const SheetAckAccepted&) const = default;
};

struct SheetAckUnchanged {
  std::uint64_t update_id = 0;
  std::string sheet_id;
  std::int64_t expires_at = 0;

  bool operator==(const SheetAckUnchanged&) const = default;
};

struct SheetAckError {
  std::uint64_t update_id = 0;
  ApiError error;

  bool operator==(const SheetAckError&) const = default;
};

struct SheetAck {
  using Accepted = SheetAckAccepted;
  using Unchanged = SheetAckUnchanged;
  using Error = SheetAckError;
  using Status = std::variant<Accepted, Unchanged, Error>;

  Status status;

  // The acknowledged frame's update id, whichever the status.
  std::uint64_t update_id() const;

  bool operator==(const SheetAck&) const = default;
};

// The alternatives of ResumeAck, the payload of "resume_ack", tagged by "status".
struct ResumeAckReady {
  std::string cursor;
  std::uint64_t retention_ms = 0;

  bool operator==(const ResumeAckReady&) const = default;
};

struct ResumeAckError {
  ApiError error;

  bool operator==(const ResumeAckError&) const = default;
};

struct ResumeAck {
  using Ready = ResumeAckReady;
  using Error = ResumeAckError;
  using Status = std::variant<Ready, Error>;

  Status status;

  bool operator==(const ResumeAck&) const = default;
};

// Payload of "cancel_all_sheets_ack", and the body of the HTTP cancel-all fallback.
struct CancelAck {
  std::uint64_t cancelled_count = 0;
  std::uint64_t update_id = 0;

  bool operator==(const CancelAck&) const = default;
};

struct SheetHistoryItem {
  std::string api_key_id;
  std::string key_name;
  std::uint64_t version = 0;
  ServerSheet sheet;
  std::optional<std::string> reason;
  std::int64_t created_at = 0;

  bool operator==(const SheetHistoryItem&) const = default;
};

// Payload of "sheet_history_page" and the body of "/sheets/history…".
struct SheetHistoryPage {
  std::string account_id;
  std::int64_t as_of = 0;
  std::vector<SheetHistoryItem> items;
  std::optional<std::string> next_cursor;  // none on the last page

  bool operator==(const SheetHistoryPage&) const = default;
};

// The quoted assets of a snapshot's sheet, in ascending name order, each with a full grid, an
// edge and a maximum size. No sheet: the empty list. A model other than "std-v1", a ttl_s outside
// 1 ..= 60, assets that are not an object, or an entry that does not read as ServerParams fail
// with "Exchange sent an invalid message"; entries whose name breaks the asset-name rule are
// skipped. No bounds are applied to the values.
util::Result<std::vector<Asset>> sheet(const SheetSnapshot& snapshot);

// Reads the HTTP cancel-all fallback's response body straight from its text: one complete JSON
// text, a key given twice refused. The caller decides what a refusal means.
util::Result<CancelAck> read_cancel_ack(std::string_view body);

const util::json::Record<ServerVol>& json_record(util::json::Tag<ServerVol>);
const util::json::Record<ServerParams>& json_record(util::json::Tag<ServerParams>);
const util::json::Record<ServerSheet>& json_record(util::json::Tag<ServerSheet>);
const util::json::Record<SheetSnapshot>& json_record(util::json::Tag<SheetSnapshot>);
const util::json::Record<SheetAck::Accepted>& json_record(util::json::Tag<SheetAck::Accepted>);
const util::json::Record<SheetAck::Unchanged>& json_record(util::json::Tag<SheetAck::Unchanged>);
const util::json::Record<SheetAck::Error>& json_record(util::json::Tag<SheetAck::Error>);
const util::json::TaggedVariant<SheetAck::Status>& json_variant(util::json::Tag<SheetAck::Status>);
const util::json::Record<ResumeAck::Ready>& json_record(util::json::Tag<ResumeAck::Ready>);
const util::json::Record<ResumeAck::Error>& json_record(util::json::Tag<ResumeAck::Error>);
const util::json::TaggedVariant<ResumeAck::Status>& json_variant(
    util::json::Tag<ResumeAck::Status>);
const util::json::Record<CancelAck>& json_record(util::json::Tag<CancelAck>);
const util::json::Record<SheetHistoryItem>& json_record(util::json::Tag<SheetHistoryItem>);
const util::json::Record<SheetHistoryPage>& json_record(util::json::Tag<SheetHistoryPage>);
// Both acknowledgments read and write as their status alone.
util::json::MemberCodec<&SheetAck::status> json_codec(util::json::Tag<SheetAck>);
util::json::MemberCodec<&ResumeAck::status> json_codec(util::json::Tag<ResumeAck>);

}  // namespace exchange::protocol::wire
