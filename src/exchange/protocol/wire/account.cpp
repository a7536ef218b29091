/*
 * Describes how the account snapshot and its pots map to JSON members. Each description is a
 * function-local static, built on the first call and then shared by reference, and the language
 * makes that first build happen once even when threads race for it. Unlisted members are skipped
 * in both.
 */
#include "exchange/protocol/wire/account.hpp"

#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// required governs the key alone, and the optional type of withdrawable is what lets a null
// through. Made optional here, a missing key would look the same as a null figure.
const util::json::Record<AccountPots>& json_record(util::json::Tag<AccountPots>) {
  static const auto record = util::json::Record<AccountPots>("AccountPots")
                                 .required("pnl", &AccountPots::pnl)
                                 .required("credit", &AccountPots::credit)
                                 .required("deposit", &AccountPots::deposit)
                                 .required("withdrawable", &AccountPots::withdrawable)
                                 .required("withdrawable_status", &AccountPots::withdrawable_status)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Account>& json_record(util::json::Tag<Account>) {
  static const auto record =
      util::json::Record<Account>("Account")
          .required("account_id", &Account::account_id)
          .required("as_of", &Account::as_of)
          .required("utc_day", &Account::utc_day)
          .required("available", &Account::available)
          .required("locked", &Account::locked)
          .required("profit_today", &Account::profit_today)
          .required("profit_all_time", &Account::profit_all_time)
          .defaulted<Present<util::json::Codec<AccountPots>>>("pots", &Account::pots)
          .skip_unknown()
          .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
