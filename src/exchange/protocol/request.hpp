#pragma once

// What the protocol state and the connection task exchange: the client operations waiting to be
// sent (Request) and in flight (Sent), and what applying one server message asks of the task
// (Outcome with its Effect).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/wire/api_error.hpp"
#include "exchange/protocol/wire/market.hpp"

namespace exchange::protocol {

// ---- operations waiting to be sent, in a first-in, first-out queue

struct SheetRequest {
  std::string model;
  std::vector<Asset> assets;
  std::optional<std::string> reason;
  std::uint64_t update_id = 0;  // also the frame's id
  std::uint64_t ttl_s = 0;

  bool operator==(const SheetRequest&) const = default;
};
struct HeartbeatRequest {
  bool operator==(const HeartbeatRequest&) const = default;
};
struct GetSheetRequest {
  bool operator==(const GetSheetRequest&) const = default;
};
struct GetAccountRequest {
  bool operator==(const GetAccountRequest&) const = default;
};
struct ResumeRequest {
  std::optional<std::string> cursor;
  bool operator==(const ResumeRequest&) const = default;
};
struct CancelAllRequest {
  std::uint64_t update_id = 0;  // also the frame's id
  bool operator==(const CancelAllRequest&) const = default;
};

using Request = std::variant<SheetRequest, HeartbeatRequest, GetSheetRequest, GetAccountRequest,
                             ResumeRequest, CancelAllRequest>;

// ---- operations in flight

enum class SentKind : std::uint8_t {
  sheet = 0,       // "sheet" or "sheet_update"
  cancel_all = 1,  // "cancel_all_sheets"
  get_sheet = 2,
  get_account = 3,
  resume = 4,
};

struct Sent {
  std::vector<Asset> assets;  // a sheet frame: the complete rows once it is applied; else empty
  std::chrono::steady_clock::time_point sent_at{};
  bool acked = false;
  SentKind kind = SentKind::sheet;

  bool operator==(const Sent&) const = default;
};

// ---- what one message asks of the connection task

struct NoEffect {
  bool operator==(const NoEffect&) const = default;
};
struct SheetAcceptedEffect {
  std::uint64_t update_id = 0;
  bool operator==(const SheetAcceptedEffect&) const = default;
};
struct SheetRefusedEffect {
  std::optional<std::string> asset;
  std::uint64_t update_id = 0;
  wire::ApiErrorKind kind = wire::ApiErrorKind::validation;
  bool operator==(const SheetRefusedEffect&) const = default;
};
struct ClosesEffect {
  std::string asset;
  std::vector<wire::MinuteClose> closes;
  bool operator==(const ClosesEffect&) const = default;
};

using Effect = std::variant<NoEffect, SheetAcceptedEffect, SheetRefusedEffect, ClosesEffect>;

struct Outcome {
  std::optional<custom::maker::WithdrawAllAck> withdraw_all_ack;
  std::vector<Request> requests;   // to append to the send queue, in order
  std::vector<std::string> reads;  // HTTP paths with their query, to read in order
  Effect effect = NoEffect{};
  bool sheet_loaded = false;  // a sheet snapshot was applied

  bool operator==(const Outcome&) const = default;
};

}  // namespace exchange::protocol
