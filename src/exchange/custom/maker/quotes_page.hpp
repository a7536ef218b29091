#pragma once

// The maker's standing on the custom market, as the exchange answers it: one page of every RFQ the
// account can see with its own quote on each (`QuotesPage`), and the view of one RFQ (`Rfq`).
// Read only: checked against their schemas first, then read with unknown keys skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/band.hpp"
#include "exchange/custom/losses.hpp"
#include "exchange/custom/offer.hpp"
#include "exchange/custom/reason.hpp"
#include "exchange/custom/side.hpp"
#include "exchange/custom/status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom::maker {

using agent::rfq::limits::Usd;

// The maker's quote on one RFQ ("custom_maker_quote").
struct Quote {
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t version = 0;
  Side side = Side::buy;  // the maker's side
  Usd premium_usd;
  std::int64_t valid_until = 0;
  std::optional<std::vector<Band>> bands;
  Losses losses;
  Usd maker_fee_usd;
  Usd required_collateral_usd;
  Usd locked_usd;
  QuoteStatus status = QuoteStatus::live;
  std::optional<Reason> reason;
  std::int64_t updated_at = 0;

  bool operator==(const Quote&) const = default;
};

// Totals of the account's whole live set, not of one page.
struct Totals {
  std::uint64_t live_quote_count = 0;
  std::uint64_t open_offer_count = 0;
  Usd live_quote_required_collateral_usd;
  Usd live_quote_locked_usd;

  bool operator==(const Totals&) const = default;
};

// One RFQ visible to the account and the maker's live (else latest) quote on it.
struct Entry {
  Offer offer;
  RequestStatus status = RequestStatus::open;
  std::optional<Reason> reason;
  std::optional<Quote> quote;

  bool operator==(const Entry&) const = default;
};

// "custom_maker_quotes_page": every page of one listing shares the snapshot taken at `as_of`.
struct QuotesPage {
  std::int64_t as_of = 0;
  std::int64_t snapshot_expires_at = 0;  // as_of + 60,000, checked by the gateway
  std::optional<std::string> next_cursor;  // none on the last page
  Totals totals;
  std::vector<Entry> entries;

  bool operator==(const QuotesPage&) const = default;
};

// "custom_maker_rfq": the maker's view of one RFQ.
struct Rfq {
  std::int64_t as_of = 0;
  Entry entry;

  bool operator==(const Rfq&) const = default;
};

const util::json::Record<Quote>& json_record(util::json::Tag<Quote>);
const util::json::Record<Totals>& json_record(util::json::Tag<Totals>);
const util::json::Record<Entry>& json_record(util::json::Tag<Entry>);
const util::json::Record<QuotesPage>& json_record(util::json::Tag<QuotesPage>);
const util::json::Record<Rfq>& json_record(util::json::Tag<Rfq>);

}  // namespace exchange::custom::maker
