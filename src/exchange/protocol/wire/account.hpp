#pragma once

// The account snapshot: balances, profit and the optional breakdown into pots. Amounts are signed
// micro-USD as sent; the ranges are checked by the payload dispatcher (decode.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/protocol/wire/enums.hpp"
#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

struct AccountPots {
  std::int64_t pnl = 0;
  std::int64_t credit = 0;
  std::int64_t deposit = 0;
  std::optional<std::int64_t> withdrawable;  // the key must be there; null: no figure
  WithdrawableStatus withdrawable_status = WithdrawableStatus::exact;

  bool operator==(const AccountPots&) const = default;
};

// Payload of "account_snapshot" and the body of "/account".
struct Account {
  std::string account_id;
  std::int64_t as_of = 0;
  std::string utc_day;
  std::int64_t available = 0;
  std::int64_t locked = 0;
  std::int64_t profit_today = 0;
  std::int64_t profit_all_time = 0;
  std::optional<AccountPots> pots;  // none when the key is absent; null refused

  bool operator==(const Account&) const = default;
};

const util::json::Record<AccountPots>& json_record(util::json::Tag<AccountPots>);
const util::json::Record<Account>& json_record(util::json::Tag<Account>);

}  // namespace exchange::protocol::wire
