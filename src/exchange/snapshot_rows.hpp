#pragma once

// The small rows of the exchange snapshot, each written as a JSON object with its keys in
// declaration order (absent optional values as null unless a comment says otherwise). Nothing
// reads them back from JSON; util::json::to_value gives the value-tree form (keys sorted) that
// tool results use for prices, feed states and the account.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "exchange/feed_liveness.hpp"
#include "exchange/protocol/wire/enums.hpp"
#include "util/json/fwd.hpp"

namespace exchange {

// The state of one asset's quote-sheet withdrawal: "pending", "confirmed" or "failed" (with the
// error "Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP.").
struct SheetWithdrawalStatus {
  std::string state;
  std::optional<std::string> error;

  bool operator==(const SheetWithdrawalStatus&) const = default;
};

// Price-feed liveness of one asset. `generation` (the connection generation in which the entry
// was written) is for native readers and never written.
struct FeedState {
  std::string symbol;
  FeedLiveness status = FeedLiveness::live;
  std::string since;  // UTC text
  std::uint64_t generation = 0;

  bool operator==(const FeedState&) const = default;
};

// The outcome of one sheet operation; no symbol when it concerned no single asset.
struct SheetStatus {
  std::uint64_t update_id = 0;
  std::optional<std::string> symbol;
  std::string status;

  bool operator==(const SheetStatus&) const = default;
};

struct RealizedVol {
  std::string symbol;
  double value = 0;  // not finite: written as null

  bool operator==(const RealizedVol&) const = default;
};

// The latest price of one asset, decimal text as the exchange sent it.
struct Price {
  std::string symbol;
  std::string price;

  bool operator==(const Price&) const = default;
};

// One row of the live quote sheet.
struct Sheet {
  std::string symbol;
  std::array<double, 6> vol{};  // 1m, 5m, 15m, 1h, 4h, 1d
  double edge = 0;
  std::uint64_t size = 0;
  std::optional<double> realized_vol;  // as `realizedVol` held it when the row was made

  bool operator==(const Sheet&) const = default;
};

struct LiveSheetMetadata {
  std::optional<std::uint64_t> version;
  std::optional<std::int64_t> sent_at;  // Unix ms

  bool operator==(const LiveSheetMetadata&) const = default;
};

struct AccountPots {
  std::string pnl;
  std::string credit;
  std::string deposit;
  std::optional<std::string> withdrawable;  // null when the exchange gives no figure
  protocol::wire::WithdrawableStatus withdrawable_status =
      protocol::wire::WithdrawableStatus::exact;

  bool operator==(const AccountPots&) const = default;
};

// Balances and profit as dollar texts; `pots` is left out entirely when absent.
struct Account {
  std::string balance;
  std::string locked_collateral;
  std::string today_profit;
  std::string all_time_profit;
  std::optional<AccountPots> pots;

  bool operator==(const Account&) const = default;
};

const util::json::Record<SheetWithdrawalStatus>& json_record(
    util::json::Tag<SheetWithdrawalStatus>);
const util::json::Record<FeedState>& json_record(util::json::Tag<FeedState>);
const util::json::Record<SheetStatus>& json_record(util::json::Tag<SheetStatus>);
const util::json::Record<RealizedVol>& json_record(util::json::Tag<RealizedVol>);
const util::json::Record<Price>& json_record(util::json::Tag<Price>);
const util::json::Record<Sheet>& json_record(util::json::Tag<Sheet>);
const util::json::Record<LiveSheetMetadata>& json_record(util::json::Tag<LiveSheetMetadata>);
const util::json::Record<AccountPots>& json_record(util::json::Tag<AccountPots>);
const util::json::Record<Account>& json_record(util::json::Tag<Account>);

}  // namespace exchange
