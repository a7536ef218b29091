/*
 * Maps each snapshot row to a JSON object through a table of key names and member pointers, chosen
 * by overload on the Tag argument. Each table is a function-local static: the first call builds
 * it, even under concurrent callers, and later calls return the same reference. The order of the
 * required and optional calls is the order of the written keys. Sheet's volatility grid is the
 * exception to plain member mapping and goes through GridCodec.
 */
#include "exchange/snapshot_rows.hpp"

#include "util/json/json.hpp"

namespace exchange {
namespace {

// Six numbers in grid order, as a JSON array.
struct GridCodec {
  using value_type = std::array<double, 6>;
  // On failure the reason is left in cx and out may be half filled: elements before the bad one
  // have already been overwritten.
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    if (!in.is_array()) return cx.invalid_type(in, "a sequence");
    // Must come before the loop, since indexing a const JSON array past its end is undefined. Five
    // or seven elements are refused, not padded or cut.
    if (in.size() != out.size()) return cx.invalid_length(in.size(), "6 elements in sequence");
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!util::json::Codec<double>::read(in[i], out[i], cx)) {
        // Added after the element's own codec has failed, so a bad fourth number is reported at
        // index 3.
        cx.at_index(i);
        return false;
      }
    }
    return true;
  }
  static void write(const value_type& value, util::json::Writer& w) {
    w.begin_array();
    for (const double v : value) w.number(v);
    w.end_array();
  }
};

}  // namespace

const util::json::Record<SheetWithdrawalStatus>& json_record(
    util::json::Tag<SheetWithdrawalStatus>) {
  // The error text is set by withdrawal::statuses for "failed" alone; "pending" and "confirmed"
  // carry none.
  static const auto record = util::json::Record<SheetWithdrawalStatus>("SheetWithdrawalStatus")
                                 .required("state", &SheetWithdrawalStatus::state)
                                 .optional("error", &SheetWithdrawalStatus::error);
  return record;
}

const util::json::Record<FeedState>& json_record(util::json::Tag<FeedState>) {
  // Equality still compares generation, which has no key here, so two states can differ while
  // their JSON is identical.
  static const auto record = util::json::Record<FeedState>("FeedState")
                                 .required("symbol", &FeedState::symbol)
                                 .required("status", &FeedState::status)
                                 .required("since", &FeedState::since);
  return record;
}

const util::json::Record<SheetStatus>& json_record(util::json::Tag<SheetStatus>) {
  // Keys are spelled independently of the members: renaming update_id leaves the output as it is,
  // while editing the string changes what consumers receive.
  static const auto record = util::json::Record<SheetStatus>("SheetStatus")
                                 .required("updateId", &SheetStatus::update_id)
                                 .optional("symbol", &SheetStatus::symbol)
                                 .required("status", &SheetStatus::status);
  return record;
}

const util::json::Record<RealizedVol>& json_record(util::json::Tag<RealizedVol>) {
  static const auto record = util::json::Record<RealizedVol>("RealizedVol")
                                 .required("symbol", &RealizedVol::symbol)
                                 .required("value", &RealizedVol::value);
  return record;
}

const util::json::Record<Price>& json_record(util::json::Tag<Price>) {
  // The price stays a string so that its digits survive; as a double, "0.10" would come out as
  // 0.1.
  static const auto record = util::json::Record<Price>("Price")
                                 .required("symbol", &Price::symbol)
                                 .required("price", &Price::price);
  return record;
}

const util::json::Record<Sheet>& json_record(util::json::Tag<Sheet>) {
  // GridCodec is named for this one member and fixes its length at six; the remaining members use
  // the codecs of their types.
  static const auto record = util::json::Record<Sheet>("Sheet")
                                 .required("symbol", &Sheet::symbol)
                                 .required<GridCodec>("vol", &Sheet::vol)
                                 .required("edge", &Sheet::edge)
                                 .required("size", &Sheet::size)
                                 .optional("realizedVol", &Sheet::realized_vol);
  return record;
}

const util::json::Record<LiveSheetMetadata>& json_record(util::json::Tag<LiveSheetMetadata>) {
  // With neither value known the object still has both keys, each null.
  static const auto record = util::json::Record<LiveSheetMetadata>("LiveSheetMetadata")
                                 .optional("version", &LiveSheetMetadata::version)
                                 .optional("sentAt", &LiveSheetMetadata::sent_at);
  return record;
}

const util::json::Record<AccountPots>& json_record(util::json::Tag<AccountPots>) {
  // The status is written even when withdrawable is null, so a reader can tell what kind of figure
  // is absent.
  static const auto record = util::json::Record<AccountPots>("AccountPots")
                                 .required("pnl", &AccountPots::pnl)
                                 .required("credit", &AccountPots::credit)
                                 .required("deposit", &AccountPots::deposit)
                                 .optional("withdrawable", &AccountPots::withdrawable)
                                 .required("withdrawableStatus", &AccountPots::withdrawable_status);
  return record;
}

const util::json::Record<Account>& json_record(util::json::Tag<Account>) {
  // Without pots the object has four keys and no "pots": null, unlike withdrawable inside the
  // pots, which does appear as null.
  static const auto record = util::json::Record<Account>("Account")
                                 .required("balance", &Account::balance)
                                 .required("lockedCollateral", &Account::locked_collateral)
                                 .required("todayProfit", &Account::today_profit)
                                 .required("allTimeProfit", &Account::all_time_profit)
                                 .optional("pots", &Account::pots, util::json::Absent::omit);
  return record;
}

}  // namespace exchange
