#pragma once

// The client's picture of the custom RFQ market for the signed-in account, built by folding
// decoded messages into it one at a time, in arrival order (`apply`): the latest status of each
// of its RFQs, the offers routed to it, closures, quotes, quote outcomes, public trade prints,
// acknowledgments of its own mutations and the post-trade records. The protocol state owns it,
// sets `capability`, `reconciliation_pending` and the positions of `records` itself, and
// publishes a copy with every exchange snapshot.
//
// JSON (for the interface; there is no reader): one object with the keys "capability",
// "records", "requests", "offers", "closed", "quotes", "outcomes", "prints", "acknowledgments",
// "reconciliationPending" in that order; maps as objects in ascending key order, empty ones as
// {}; acknowledgment keys as decimal text; no capability as null.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/capabilities.hpp"
#include "exchange/custom/closed.hpp"
#include "exchange/custom/message.hpp"
#include "exchange/custom/offer.hpp"
#include "exchange/custom/quote.hpp"
#include "exchange/custom/quote_outcome.hpp"
#include "exchange/custom/records.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "exchange/custom/trade_print.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::custom {

class State {
 public:
  // The most prints and acknowledgments kept; the smallest key goes first.
  static constexpr std::size_t kMaxPrints = 200;
  static constexpr std::size_t kMaxAcknowledgments = 200;

  // Folds one message in. Fails only on a conflict with immutable post-trade terms: "Custom fill
  // immutable terms changed", "Custom settlement immutable terms changed" or the mismatch of a
  // fill and its settlement ("Custom settlement did not match immutable fill"); the state is then
  // as it was before the message, except that the statuses and prints of a page before the
  // failing one stay applied. Every other message is folded in or ignored (stale, superseded,
  // after closure …), both a success.
  util::Status apply(Message message);

  // The key of `quotes`: the compact JSON array of the two ids, ["r1","q1"].
  static std::string quote_key(std::string_view rfq_id, std::string_view quote_id);

  std::optional<Capabilities> capability;
  Records records;
  std::map<std::string, RfqStatus> requests;  // by rfq_id
  std::map<std::string, Offer> offers;        // by rfq_id
  std::map<std::string, Closed> closed;       // by rfq_id
  std::map<std::string, Quote> quotes;        // by quote_key
  std::map<std::string, QuoteOutcome> outcomes;  // by quote_id
  std::map<std::string, TradePrint> prints;      // by print_id
  std::map<std::uint64_t, Ack> acknowledgments;  // by update_id
  // True while the custom market is enabled and the custom history and positions have not both
  // been read since the connection was made. Only the protocol state sets it.
  bool reconciliation_pending = false;

  bool operator==(const State&) const = default;

 private:
  void apply_ack(Ack ack);
  util::Status apply_status(RfqStatus status);
  void apply_offer(Offer offer);
  void apply_closed(Closed closure);
  void apply_quote(Quote quote);
  void apply_outcome(QuoteOutcome outcome);
  util::Status apply_fill(Fill fill);
  util::Status apply_settlement(Settlement settlement);
  void apply_print(TradePrint print);
};

const util::json::Record<State>& json_record(util::json::Tag<State>);

}  // namespace exchange::custom
