#pragma once

// The one decoded form of every message of the exchange's custom RFQ market, pushed on the
// WebSocket or returned by a custom HTTP route. Each alternative carries one record, and the kind
// name of the table in message.cpp is also the name of the schema the record is checked against.
//
// A Message is a std::variant, so std::get, std::holds_alternative and std::visit work on it
// directly:
//   auto message = Message::decode("custom_ack", std::move(payload));
//   if (message && std::holds_alternative<Ack>(*message)) { … std::get<Ack>(*message) … }

#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/closed.hpp"
#include "exchange/custom/fill.hpp"
#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "exchange/custom/offer.hpp"
#include "exchange/custom/preview.hpp"
#include "exchange/custom/quote.hpp"
#include "exchange/custom/quote_outcome.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "exchange/custom/rfqs_page.hpp"
#include "exchange/custom/settlement.hpp"
#include "exchange/custom/trade_print.hpp"
#include "exchange/custom/trades_page.hpp"
#include "util/result.hpp"

namespace util::json {
class ParsedText;
}  // namespace util::json

namespace exchange::custom {

using MessageVariant =
    std::variant<Ack, maker::WithdrawAllAck, RfqStatus, Offer, Closed, Quote, QuoteOutcome, Fill,
                 Settlement, TradePrint, RfqsPage, TradesPage, Preview>;

class Message : public MessageVariant {
 public:
  using MessageVariant::MessageVariant;

  // Checks `value` against the schema named `kind` and reads it into that kind's record. The kind
  // must be one of the thirteen names exactly (case and every byte count); any other gives
  // "Unknown custom message". Otherwise the schema check's or the reader's sentence comes back
  // unchanged ("Exchange sent an invalid custom message", "Invalid custom message shape", or the
  // schema registry's build failure). The value is consumed in every case.
  static util::Result<Message> decode(std::string_view kind, nlohmann::json value);
  // The same for `value`, a part of the parsed `text`, whose records refuse a key that the text
  // gave twice.
  static util::Result<Message> decode(std::string_view kind, const util::json::ParsedText& text,
                                      const nlohmann::json& value);

  // True for the eleven kinds the exchange pushes on the WebSocket; false for every other text,
  // "custom_trades_page" and "custom_rfq_preview" included (they are answers of HTTP reads).
  static bool server_kind(std::string_view kind);
};

}  // namespace exchange::custom
