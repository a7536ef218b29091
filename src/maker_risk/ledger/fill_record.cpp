/*
 * Converts terminal fills into ledger records and decides which of them the ledger may hold.
 * from_terminal copies the fields and attaches cash terms where a basis exists; admissible then
 * checks the content, using CashTerms::basis and horizon. The two steps are separate, so a
 * converted record still has to pass admissible, which Ledger::record calls first.
 */
#include "maker_risk/ledger/fill_record.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "maker_risk/values.hpp"
#include "maker_terminal/fill.hpp"
#include "maker_terminal/pnl/cash_settlement.hpp"
#include "util/json/json.hpp"

namespace maker_risk::ledger {
namespace {

constexpr std::array<std::int64_t, 6> kBucketEnds{60'000, 300'000, 900'000, 3'600'000,
                                                  14'400'000, 86'400'000};

bool price_source(const std::string& source) {
  return source == "binance-spot" || source == "binance-usdm-perp" ||
         source == "hyperliquid-xyz-perp";
}

}  // namespace

std::optional<std::size_t> horizon(std::int64_t millis) {
  if (millis <= 0) return std::nullopt;
  // The ends ascend, so the first one not below the value is its bucket: 60'000 gives 0, 60'001
  // gives 1, and 86'400'001 falls through to nothing.
  for (std::size_t i = 0; i < kBucketEnds.size(); ++i) {
    if (millis <= kBucketEnds[i]) return i;
  }
  return std::nullopt;
}

std::optional<util::Int128> CashTerms::basis() const {
  // The cap of 32 digits keeps the number far below the 128-bit maximum, which has 39 digits.
  if (!identifier(contract_id) || basis_micros.empty() || basis_micros.size() > 32) {
    return std::nullopt;
  }
  return util::parse_digits(basis_micros);
}

std::optional<FillRecord> FillRecord::from_terminal(const maker_terminal::Fill& fill) {
  // Other words are refused here because the record keeps only two booleans, and an unknown role
  // would otherwise turn silently into requester, an unknown comparison into below.
  if ((fill.role != "requester" && fill.role != "maker") ||
      (fill.leg.comparison != "above" && fill.leg.comparison != "below")) {
    return std::nullopt;
  }
  FillRecord record;
  record.id = fill.id;
  record.display_id = fill.display_id;
  record.asset = fill.leg.asset;
  record.source = fill.leg.source;
  record.above = fill.leg.comparison == "above";
  record.strike = fill.leg.strike;
  record.expiry_ms = fill.leg.expiry_ms;
  record.filled_at_ms = fill.filled_at_ms;
  record.size = fill.quantity;
  record.maker = fill.role == "maker";
  // Without an inclusive basis the record is still made, but its worst case stays unknown while
  // the fill is open.
  if (const auto basis = maker_terminal::pnl::inclusive_basis(fill)) {
    record.cash_terms = CashTerms{fill.contract_id, util::to_decimal(*basis)};
  }
  return record;
}

bool FillRecord::admissible() const {
  if (!whole_quantity(size) || !identifier(id)) return false;
  // Missing cash terms are allowed; terms that are present but unreadable are not.
  if (cash_terms && !cash_terms->basis()) return false;
  if (display_id == 0 || !asset_symbol(asset) || !price_source(source)) return false;
  const auto strike_value = decimal_float(strike);
  // Written as a negated comparison so that NaN is refused too.
  if (!strike_value || !(*strike_value > 0) || !std::isfinite(*strike_value)) return false;
  // The subtraction saturates, so extreme times give a span outside the buckets instead of
  // wrapping into one. A fill at or after expiry, or more than a day before it, is refused.
  return horizon(saturating_sub(expiry_ms, filled_at_ms)).has_value();
}

const util::json::Record<CashTerms>& json_record(util::json::Tag<CashTerms>) {
  static const auto record = util::json::Record<CashTerms>("CashTerms")
                                 .required("contractId", &CashTerms::contract_id)
                                 .required("basisMicros", &CashTerms::basis_micros);
  return record;
}

const util::json::Record<FillRecord>& json_record(util::json::Tag<FillRecord>) {
  static const auto record =
      util::json::Record<FillRecord>("FillRecord")
          .required("id", &FillRecord::id)
          .required("displayId", &FillRecord::display_id)
          .required("asset", &FillRecord::asset)
          .required("source", &FillRecord::source)
          .required("above", &FillRecord::above)
          .required("strike", &FillRecord::strike)
          .required("expiryMs", &FillRecord::expiry_ms)
          .required("filledAtMs", &FillRecord::filled_at_ms)
          .required("size", &FillRecord::size)
          .required("maker", &FillRecord::maker)
          .optional("cashTerms", &FillRecord::cash_terms, util::json::Absent::omit);
  return record;
}

}  // namespace maker_risk::ledger
