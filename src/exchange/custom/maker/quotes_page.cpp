/*
 * Maps the exchange's answers about a maker's quotes to JSON structures. Both top-level answers,
 * the page and the single RFQ view, nest the same Entry, which nests the maker's Quote, so a field
 * added to the Quote table reaches both. The dollar amounts held as Usd rely on the conversions
 * from usd_json.hpp, while the loss bounds stay strings.
 */
#include "exchange/custom/maker/quotes_page.hpp"

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::maker {

using util::json::Record;
using util::json::Tag;

// Only the bands and the reason may be missing; a quote without any other listed key fails to
// read, and with it the entry and the page around it.
const Record<Quote>& json_record(Tag<Quote>) {
  static const auto record = Record<Quote>("Quote")
                                 .required("rfq_id", &Quote::rfq_id)
                                 .required("quote_id", &Quote::quote_id)
                                 .required("version", &Quote::version)
                                 .required("side", &Quote::side)
                                 .required("premium_usd", &Quote::premium_usd)
                                 .required("valid_until", &Quote::valid_until)
                                 .optional("bands", &Quote::bands)
                                 .required("losses", &Quote::losses)
                                 .required("maker_fee_usd", &Quote::maker_fee_usd)
                                 .required("required_collateral_usd", &Quote::required_collateral_usd)
                                 .required("locked_usd", &Quote::locked_usd)
                                 .required("status", &Quote::status)
                                 .optional("reason", &Quote::reason)
                                 .required("updated_at", &Quote::updated_at)
                                 .skip_unknown();
  return record;
}

// These figures cover the whole live set, so they need not match sums taken over the entries of
// one page.
const Record<Totals>& json_record(Tag<Totals>) {
  static const auto record =
      Record<Totals>("Totals")
          .required("live_quote_count", &Totals::live_quote_count)
          .required("open_offer_count", &Totals::open_offer_count)
          .required("live_quote_required_collateral_usd", &Totals::live_quote_required_collateral_usd)
          .required("live_quote_locked_usd", &Totals::live_quote_locked_usd)
          .skip_unknown();
  return record;
}

// The status and reason here belong to the request, while the quote carries its own pair. An entry
// without a quote is valid, so test for one before using it.
const Record<Entry>& json_record(Tag<Entry>) {
  static const auto record = Record<Entry>("Entry")
                                 .required("offer", &Entry::offer)
                                 .required("status", &Entry::status)
                                 .optional("reason", &Entry::reason)
                                 .optional("quote", &Entry::quote)
                                 .skip_unknown();
  return record;
}

// The expiry is read as it comes: this table does not compare it with as_of, so the 60,000 ms
// distance holds only after the gateway's check.
const Record<QuotesPage>& json_record(Tag<QuotesPage>) {
  static const auto record = Record<QuotesPage>("QuotesPage")
                                 .required("as_of", &QuotesPage::as_of)
                                 .required("snapshot_expires_at", &QuotesPage::snapshot_expires_at)
                                 .optional("next_cursor", &QuotesPage::next_cursor)
                                 .required("totals", &QuotesPage::totals)
                                 .required("entries", &QuotesPage::entries)
                                 .skip_unknown();
  return record;
}

// This is the maker's view of a request, not the gateway's Rfq, which is the body that creates
// one.
const Record<Rfq>& json_record(Tag<Rfq>) {
  static const auto record = Record<Rfq>("Rfq")
                                 .required("as_of", &Rfq::as_of)
                                 .required("entry", &Rfq::entry)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom::maker
