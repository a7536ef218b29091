#pragma once

// The one function through which the protocol state changes the snapshot's prices, account, sheet
// rows, sheet status lines and fill rows, and the effect each change asks of the connection task.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/request.hpp"
#include "exchange/protocol/wire/api_error.hpp"
#include "exchange/protocol/wire/contract.hpp"

namespace exchange::protocol {

struct PriceChange {
  std::string symbol;
  std::string price;  // decimal text
};
struct FillChange {
  wire::ContractDisplay contract;
  std::uint64_t display_id = 0;
  std::uint64_t size = 0;
  std::string price;
  std::string fee;
  std::string role;
};
struct AccountChange {
  std::string balance;
  std::string locked_collateral;
  std::string today_profit;
  std::string all_time_profit;
};
struct SheetsChange {
  std::vector<Asset> assets;
};
struct SheetAcceptedChange {
  std::uint64_t update_id = 0;
  bool unchanged = false;
};
struct SheetRefusedChange {
  std::optional<std::string> asset;
  std::uint64_t update_id = 0;
  wire::ApiErrorKind kind = wire::ApiErrorKind::validation;
};

using Change = std::variant<PriceChange, FillChange, AccountChange, SheetsChange,
                            SheetAcceptedChange, SheetRefusedChange>;

// Applies one change; `now_ms` is the local wall clock in Unix ms (the time of a price). Returns
// SheetAcceptedEffect or SheetRefusedEffect for those changes, NoEffect for the others. Never
// fails.
Effect apply(Change change, ExchangeSnapshot& snapshot, std::uint64_t now_ms);

// Puts one status line at the front of `sheetStatus`, keeping the newest 40.
void status(ExchangeSnapshot& snapshot, std::uint64_t update_id, std::optional<std::string> asset,
            std::string text);

// The contract of a fill row: "BTC ≥ 65,000 at 14:05 UTC".
std::string contract_line(const wire::ContractDisplay& contract);

// The local wall clock in Unix ms, 0 when it reads earlier than 1970.
std::uint64_t sent_timestamp_ms();

}  // namespace exchange::protocol
