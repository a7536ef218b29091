/*
 * Folds one decoded message at a time into maps keyed by the ids the records carry, and describes
 * the result as JSON. Dispatch goes by record type, and the two kinds of page are unpacked into
 * the same handlers that single records use. A status can feed two other handlers: its fill goes
 * through the fill checks, and a final status also records a closure. Fills and settlements are
 * checked against each other from both sides, so either may arrive first. Handlers that can fail
 * finish their checks before they change anything.
 */
#include "exchange/custom/state.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// Acknowledgments keyed by update id, written as an object whose member names are the ids in
// decimal, in numeric order.
using AckMapCodec =
    util::json::KeyedMapCodec<util::json::Codec<Ack>, util::json::DecimalKey,
                              util::json::MapRules{util::json::Repeats::keep_last}>;

// Removes the first entries until at most `cap` are left.
template <typename Map>
void trim_front(Map& map, std::size_t cap) {
  while (map.size() > cap) map.erase(map.begin());
}

}  // namespace

// Quoting each id keeps the border between them clear: "a,b" with "c" gives ["a,b","c"], while "a"
// with "b,c" gives ["a","b,c"].
std::string State::quote_key(std::string_view rfq_id, std::string_view quote_id) {
  std::string key = "[";
  key += util::json::quote(rfq_id);
  key += ',';
  key += util::json::quote(quote_id);
  key += ']';
  return key;
}

util::Status State::apply(Message message) {
  // The variant is visited as an lvalue, so `record` is a reference into the by-value `message`
  // and has to be moved out explicitly.
  return std::visit(
      [this](auto&& record) -> util::Status {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, Ack>) {
          apply_ack(std::move(record));
        } else if constexpr (std::is_same_v<R, RfqStatus>) {
          return apply_status(std::move(record));
        } else if constexpr (std::is_same_v<R, Offer>) {
          apply_offer(std::move(record));
        } else if constexpr (std::is_same_v<R, Closed>) {
          apply_closed(std::move(record));
        } else if constexpr (std::is_same_v<R, Quote>) {
          apply_quote(std::move(record));
        } else if constexpr (std::is_same_v<R, QuoteOutcome>) {
          apply_outcome(std::move(record));
        } else if constexpr (std::is_same_v<R, Fill>) {
          return apply_fill(std::move(record));
        } else if constexpr (std::is_same_v<R, Settlement>) {
          return apply_settlement(std::move(record));
        } else if constexpr (std::is_same_v<R, TradePrint>) {
          apply_print(std::move(record));
        } else if constexpr (std::is_same_v<R, RfqsPage>) {
          // Each status as if it had arrived alone; the first failure ends the page, and the
          // statuses before it stay applied.
          for (RfqStatus& status : record.requests) {
            if (auto applied = apply_status(std::move(status)); !applied) return applied;
          }
        } else if constexpr (std::is_same_v<R, TradesPage>) {
          for (TradePrint& print : record.data) apply_print(std::move(print));
        } else {
          // A withdraw-all acknowledgment is correlated by the protocol state; a preview is an
          // answer to the Take lane. Neither enters the state.
          static_assert(std::is_same_v<R, maker::WithdrawAllAck> || std::is_same_v<R, Preview>);
        }
        // Reached by the branches whose handlers return nothing, by ignored records, and by a page
        // whose statuses were all applied.
        return {};
      },
      static_cast<MessageVariant&>(message));
}

// Ids are trimmed from the smallest up, whatever the order of arrival. With 101 to 300 stored, 301
// pushes out 101, while a late 50 is inserted and removed again at once.
void State::apply_ack(Ack ack) {
  const std::uint64_t id = ack.update_id;
  acknowledgments.insert_or_assign(id, std::move(ack));
  trim_front(acknowledgments, kMaxAcknowledgments);
}

util::Status State::apply_status(RfqStatus status) {
  // A final status is never replaced by a different one, and its fill is not taken either.
  if (const auto stored = requests.find(status.rfq_id);
      stored != requests.end() && is_terminal(stored->second.status) &&
      stored->second.status != status.status) {
    return {};
  }
  // The fill goes first because it is the only step that can fail: a conflict returns before
  // `requests`, `offers` or `closed` is touched.
  if (status.fill) {
    if (auto applied = apply_fill(*status.fill); !applied) return applied;
  }
  // An older snapshot of the RFQ changes nothing more (its fill, applied above, stays).
  if (const auto stored = requests.find(status.rfq_id);
      stored != requests.end() && stored->second.updated_at > status.updated_at) {
    // Equal times do not count as older: a status at 1000 replaces a stored one at 1000, but one
    // at 999 stops here.
    return {};
  }
  // The closure is built from copies because `status` itself is still needed for `requests` below.
  if (is_terminal(status.status)) {
    apply_closed(Closed{status.rfq_id, status.status, status.reason, status.updated_at});
  }
  std::string rfq_id = status.rfq_id;
  requests.insert_or_assign(std::move(rfq_id), std::move(status));
  return {};
}

// The closure check keeps a late offer from bringing back an RFQ whose offer was already removed.
void State::apply_offer(Offer offer) {
  if (closed.contains(offer.rfq_id)) return;
  std::string rfq_id = offer.rfq_id;
  offers.insert_or_assign(std::move(rfq_id), std::move(offer));
}

// The closure is recorded even when no offer is held, so that an offer arriving after it is
// refused. A repeated closure replaces the stored one without comparing times.
void State::apply_closed(Closed closure) {
  if (!is_terminal(closure.status)) return;
  offers.erase(closure.rfq_id);
  std::string rfq_id = closure.rfq_id;
  closed.insert_or_assign(std::move(rfq_id), std::move(closure));
}

void State::apply_quote(Quote quote) {
  std::string key = quote_key(quote.rfq_id, quote.quote_id);
  const auto stored = quotes.find(key);
  // The first quote under a key is stored whatever its status, so a quote first seen in a final
  // state stays as it is.
  if (stored == quotes.end()) {
    quotes.emplace(std::move(key), std::move(quote));
    return;
  }
  const Quote& held = stored->second;
  // Only a live quote moves on: to a higher version, or within its version to the same or a
  // later update.
  if (held.status != QuoteStatus::live) return;
  // With version 2 at time 500 held, version 3 at 400 and version 2 at 500 both replace it;
  // version 2 at 499 and version 1 at 900 do not.
  const bool newer = quote.version > held.version ||
                     (quote.version == held.version && quote.updated_at >= held.updated_at);
  if (newer) stored->second = std::move(quote);
}

void State::apply_outcome(QuoteOutcome outcome) {
  const auto stored = outcomes.find(outcome.quote_id);
  // An equal version passes and replaces the stored outcome; only a lower one is ignored.
  if (stored != outcomes.end() && stored->second.version > outcome.version) return;
  std::string quote_id = outcome.quote_id;
  outcomes.insert_or_assign(std::move(quote_id), std::move(outcome));
}

// Both checks come before the insertion, so a refused fill leaves the records unchanged. A repeat
// with identical terms succeeds and has no effect.
util::Status State::apply_fill(Fill fill) {
  if (const auto stored = records.fills.find(fill.fill_id);
      stored != records.fills.end() && stored->second != fill) {
    return util::fail("Custom fill immutable terms changed");
  }
  if (const auto settled = records.settlements.find(fill.fill_id);
      settled != records.settlements.end()) {
    if (auto matched = matching_settlement(fill, settled->second); !matched) return matched;
  }
  std::string fill_id = fill.fill_id;
  // `try_emplace` keeps an entry that already exists, which the first check has found equal to
  // this one.
  records.fills.try_emplace(std::move(fill_id), std::move(fill));
  return {};
}

// Mirrors the fill checks for the other order of arrival. A settlement whose fill is not known yet
// is stored, and the comparison takes place when the fill comes.
util::Status State::apply_settlement(Settlement settlement) {
  if (const auto fill = records.fills.find(settlement.fill_id); fill != records.fills.end()) {
    if (auto matched = matching_settlement(fill->second, settlement); !matched) return matched;
  }
  if (const auto stored = records.settlements.find(settlement.fill_id);
      stored != records.settlements.end() && stored->second != settlement) {
    return util::fail("Custom settlement immutable terms changed");
  }
  // A settled fill is no longer an open position. The removal waits until both checks have passed,
  // so a refused settlement leaves the position in place.
  records.positions.erase(settlement.fill_id);
  std::string fill_id = settlement.fill_id;
  records.settlements.insert_or_assign(std::move(fill_id), std::move(settlement));
  return {};
}

// Prints are trimmed in text order of their ids, not by time: "10" sorts before "9" and is dropped
// first.
void State::apply_print(TradePrint print) {
  std::string print_id = print.print_id;
  prints.insert_or_assign(std::move(print_id), std::move(print));
  trim_front(prints, kMaxPrints);
}

const util::json::Record<State>& json_record(util::json::Tag<State>) {
  // The order of registration is the order of the keys in the output. Acknowledgments name their
  // codec because their keys are integers, so id 42 becomes the member name "42".
  static const auto record =
      util::json::Record<State>("State")
          .optional("capability", &State::capability)
          .required("records", &State::records)
          .required("requests", &State::requests)
          .required("offers", &State::offers)
          .required("closed", &State::closed)
          .required("quotes", &State::quotes)
          .required("outcomes", &State::outcomes)
          .required("prints", &State::prints)
          .required<AckMapCodec>("acknowledgments", &State::acknowledgments)
          .required("reconciliationPending", &State::reconciliation_pending);
  return record;
}

}  // namespace exchange::custom
