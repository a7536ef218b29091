#pragma once

// The client's WebSocket frames: the quote sheet ("sheet"), a partial change of it
// ("sheet_update"), the pull of every sheet of the account ("cancel_all_sheets"), the reads of the
// live sheet and of the account ("get_sheet", "get_account"), the resumption of the private event
// stream ("resume") and the keep-alive ("heartbeat").
//
// A frame is written as compact JSON {"type", "id", "payload"} in that order ("heartbeat" has no
// "id"); payload members in declaration order, absent optional members left out except the
// resume cursor (written as null); asset maps in ascending name order. A frame is checked with
// Client::validate before it is written; one that fails is never sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "exchange/protocol/wire/asset_name.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

// Up to six volatility points, one per grid horizon. Every present value is finite: from_points,
// the only way a patch is built, refuses anything else.
class VolPatch {
 public:
  // From horizon labels ("1m", "5m", "15m", "1h", "4h", "1d", exactly as written) to values.
  // Another label, or a value that is not a finite number, fails the whole conversion with
  // "Exchange sent an invalid message". Labels missing from the input stay absent.
  static util::Result<VolPatch> from_points(std::map<std::string, double> points);

  // The present points by label, in label byte order ("15m", "1d", "1h", "1m", "4h", "5m").
  std::map<std::string, double> points() const;

  bool operator==(const VolPatch&) const = default;

  // The six points in grid order (the JSON keys "1m" … "1d"); public for the record declaration.
  std::optional<double> m1, m5, m15, h1, h4, d1;
};

// One asset's sheet parameters.
struct ParamsPatch {
  std::optional<VolPatch> vol;
  std::optional<double> edge;
  std::optional<std::uint64_t> max_size;

  bool operator==(const ParamsPatch&) const = default;
};

using FullSheetAssets = std::map<AssetName, ParamsPatch>;
using PartialSheetAssets = std::map<AssetName, std::optional<ParamsPatch>>;

// Payload of "sheet".
struct FullSheet {
  std::uint64_t update_id = 0;  // equal to the frame's id
  std::string model;            // "std-v1"
  std::uint64_t ttl_s = 0;
  FullSheetAssets assets;
  std::optional<std::string> reason;

  bool operator==(const FullSheet&) const = default;
};

// Payload of "sheet_update"; an entry without a patch carries no parameters (written as null).
struct PartialSheet {
  std::optional<std::string> reason;
  std::uint64_t update_id = 0;  // equal to the frame's id
  std::optional<std::uint64_t> ttl_s;
  std::optional<PartialSheetAssets> assets;

  bool operator==(const PartialSheet&) const = default;
};

// Payload of "cancel_all_sheets".
struct Mutation {
  std::uint64_t update_id = 0;

  bool operator==(const Mutation&) const = default;
};

// Payload of "resume": the replay cursor, none for a fresh start (written as null).
struct Resume {
  std::optional<std::string> cursor;

  bool operator==(const Resume&) const = default;
};

// The payload {} of "get_sheet", "get_account" and "heartbeat".
struct Empty {
  bool operator==(const Empty&) const = default;
};

// The seven kinds of client frame: the frame's id (none for "heartbeat") and its payload.
struct ClientSheet {
  std::uint64_t id = 0;
  FullSheet payload;
  bool operator==(const ClientSheet&) const = default;
};

struct ClientSheetUpdate {
  std::uint64_t id = 0;
  PartialSheet payload;
  bool operator==(const ClientSheetUpdate&) const = default;
};

struct ClientCancelAllSheets {
  std::uint64_t id = 0;
  Mutation payload;
  bool operator==(const ClientCancelAllSheets&) const = default;
};

struct ClientGetSheet {
  std::uint64_t id = 0;
  Empty payload;
  bool operator==(const ClientGetSheet&) const = default;
};

struct ClientGetAccount {
  std::uint64_t id = 0;
  Empty payload;
  bool operator==(const ClientGetAccount&) const = default;
};

struct ClientResume {
  std::uint64_t id = 0;
  wire::Resume payload;
  bool operator==(const ClientResume&) const = default;
};

struct ClientHeartbeat {
  Empty payload;
  bool operator==(const ClientHeartbeat&) const = default;
};

struct Client {
  using Sheet = ClientSheet;
  using SheetUpdate = ClientSheetUpdate;
  using CancelAllSheets = ClientCancelAllSheets;
  using GetSheet = ClientGetSheet;
  using GetAccount = ClientGetAccount;
  using Resume = ClientResume;
  using Heartbeat = ClientHeartbeat;
  using Frame =
      std::variant<Sheet, SheetUpdate, CancelAllSheets, GetSheet, GetAccount, Resume, Heartbeat>;

  Frame frame;

  // Nothing when the frame may be sent, else "Exchange sent an invalid message". Changes nothing.
  static util::Status validate(const Client& client);
  // Appends the frame's JSON text. Only for frames that passed validate; then it cannot fail.
  static void serialize(const Client& client, std::string& out);

  bool operator==(const Client&) const = default;
};

const util::json::Record<VolPatch>& json_record(util::json::Tag<VolPatch>);
const util::json::Record<ParamsPatch>& json_record(util::json::Tag<ParamsPatch>);
const util::json::Record<FullSheet>& json_record(util::json::Tag<FullSheet>);
const util::json::Record<PartialSheet>& json_record(util::json::Tag<PartialSheet>);
const util::json::Record<Mutation>& json_record(util::json::Tag<Mutation>);
const util::json::Record<Resume>& json_record(util::json::Tag<Resume>);
const util::json::Record<Empty>& json_record(util::json::Tag<Empty>);
const util::json::Record<Client::Sheet>& json_record(util::json::Tag<Client::Sheet>);
const util::json::Record<Client::SheetUpdate>& json_record(util::json::Tag<Client::SheetUpdate>);
const util::json::Record<Client::CancelAllSheets>& json_record(
    util::json::Tag<Client::CancelAllSheets>);
const util::json::Record<Client::GetSheet>& json_record(util::json::Tag<Client::GetSheet>);
const util::json::Record<Client::GetAccount>& json_record(util::json::Tag<Client::GetAccount>);
const util::json::Record<Client::Resume>& json_record(util::json::Tag<Client::Resume>);
const util::json::Record<Client::Heartbeat>& json_record(util::json::Tag<Client::Heartbeat>);
const util::json::TaggedVariant<Client::Frame>& json_variant(util::json::Tag<Client::Frame>);

}  // namespace exchange::protocol::wire
