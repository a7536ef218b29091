#pragma once

// One fill of a standard digital contract in the fill ledger, with the money it put at stake.

#include <cstdint>
#include <optional>
#include <string>

#include "util/int128.hpp"
#include "util/json/fwd.hpp"

namespace maker_terminal {
struct Fill;
}  // namespace maker_terminal

namespace maker_risk::ledger {

// The bucket (0 to 5: "1m", "5m", "15m", "1h", "4h", "1d") of a horizon in milliseconds, each
// bucket including its upper bound; nothing for 0 or less and beyond one day.
std::optional<std::size_t> horizon(std::int64_t millis);

// The fee-inclusive money a fill put at stake.
struct CashTerms {
  std::string contract_id;
  std::string basis_micros;  // base 10

  // The basis, when the contract id is 1 to 128 bytes and the basis 1 to 32 ASCII digits.
  std::optional<util::Int128> basis() const;

  bool operator==(const CashTerms&) const = default;
};

struct FillRecord {
  std::string id;
  std::uint64_t display_id = 0;
  std::string asset;
  std::string source;
  bool above = false;  // the leg pays above the strike
  std::string strike;  // decimal text as the exchange wrote it
  std::int64_t expiry_ms = 0;
  std::int64_t filled_at_ms = 0;
  std::uint64_t size = 0;
  bool maker = false;  // the account was the maker, else the requester
  std::optional<CashTerms> cash_terms;

  // From a terminal fill whose role is "maker" or "requester" and whose comparison is "above" or
  // "below"; cash terms when its inclusive basis exists. Nothing else is checked here.
  static std::optional<FillRecord> from_terminal(const maker_terminal::Fill& fill);

  // The ledger's admission checks, in their order.
  bool admissible() const;

  bool operator==(const FillRecord&) const = default;
};

const util::json::Record<CashTerms>& json_record(util::json::Tag<CashTerms>);
const util::json::Record<FillRecord>& json_record(util::json::Tag<FillRecord>);

}  // namespace maker_risk::ledger
