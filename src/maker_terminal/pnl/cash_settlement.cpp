/*
 * Turns the decimal USD text on a fill into exact integer micro-USD and works out from it what the
 * fill cost, fee included. inclusive_basis reads the price and the fee through micro_usd, and
 * net() in the ledger subtracts its result from the cash received. Unreadable text or an overflow
 * yields nothing at each step, not a rounded or clamped amount.
 */
#include "maker_terminal/pnl/cash_settlement.hpp"

#include "maker_terminal/fill.hpp"
#include "util/json/json.hpp"

namespace maker_terminal::pnl {

namespace {
constexpr util::Int128 kMicrosPerUsd = 1'000'000;
}  // namespace

std::optional<util::Int128> micro_usd(std::string_view text) {
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto whole_value = util::parse_digits(whole);
  if (!whole_value || fraction.size() > 6) return std::nullopt;
  util::Int128 fraction_value = 0;
  if (!fraction.empty()) {
    const auto read = util::parse_digits(fraction);
    if (!read) return std::nullopt;  // a sign, a second point, a space …
    fraction_value = *read;
    // Pads to six places, so the "5" of "12.5" becomes 500000 and the sum is 12500000. With at
    // most six digits the value stays below 1000000, so this multiplication needs no overflow
    // check.
    for (std::size_t i = fraction.size(); i < 6; ++i) fraction_value *= 10;
  }
  const auto scaled = util::checked_mul(*whole_value, kMicrosPerUsd);
  if (!scaled) return std::nullopt;
  return util::checked_add(*scaled, fraction_value);
}

std::optional<util::Int128> inclusive_basis(const Fill& fill) {
  const auto price = micro_usd(fill.price);
  // The upper bound keeps the maker's cost from going below zero.
  if (!price || *price > kMicrosPerUsd) return std::nullopt;
  util::Int128 cost = 0;
  if (fill.role == "requester") {
    cost = *price;
  } else if (fill.role == "maker") {
    // At a price of "0.62" the maker pays 380000 per contract; ten contracts and a fee of "0.02"
    // give 3820000.
    cost = kMicrosPerUsd - *price;
  } else {
    return std::nullopt;
  }
  const auto fee = micro_usd(fill.fee_usd);
  if (!fee) return std::nullopt;
  const auto total = util::checked_mul(cost, static_cast<util::Int128>(fill.quantity));
  if (!total) return std::nullopt;
  return util::checked_add(*total, *fee);
}

const util::json::Record<CashSettlement>& json_record(util::json::Tag<CashSettlement>) {
  static const auto record =
      util::json::Record<CashSettlement>("CashSettlement")
          .required("id", &CashSettlement::id)
          .required("asset", &CashSettlement::asset)
          .required("contractId", &CashSettlement::contract_id)
          .required("role", &CashSettlement::role)
          .required("quantity", &CashSettlement::quantity)
          .required("settledAtMs", &CashSettlement::settled_at_ms)
          .required("payoutMicros", &CashSettlement::payout_micros)
          .required("feeRefundMicros", &CashSettlement::fee_refund_micros);
  return record;
}

}  // namespace maker_terminal::pnl
