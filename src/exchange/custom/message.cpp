/*
 * Turns a kind name and a JSON value into the matching alternative of Message. One constant table
 * ties each name to its push flag and to two decoders, one for a JSON value of its own and one for
 * a part of a larger parsed text. The public methods look the name up in that table and call
 * through the row they find, so a new kind needs a row here and an alternative in the variant.
 */
#include "exchange/custom/message.hpp"

#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// Plain function pointers and literals keep a row usable in a constexpr table, which needs no
// set-up at run time.
struct Kind {
  std::string_view name;  // also the schema's name
  bool pushed;            // the exchange sends it on the WebSocket
  util::Result<Message> (*decode)(std::string_view name, nlohmann::json value);
  util::Result<Message> (*decode_part)(std::string_view name, const util::json::ParsedText& text,
                                       const nlohmann::json& value);
};

// Building by type and not by index ties the result to `Record` itself, whatever the row's
// position; this needs each record type to occur once in the variant.
template <typename Record>
util::Result<Message> decode_as(std::string_view name, nlohmann::json value) {
  auto record = schema::decode<Record>(name, std::move(value));
  if (!record) return std::unexpected(std::move(record.error()));
  return Message(std::in_place_type<Record>, std::move(*record));
}

// `value` is only borrowed here, as it belongs to the larger document that `text` describes.
template <typename Record>
util::Result<Message> decode_part_as(std::string_view name, const util::json::ParsedText& text,
                                     const nlohmann::json& value) {
  auto record = schema::decode<Record>(name, text, value);
  if (!record) return std::unexpected(std::move(record.error()));
  return Message(std::in_place_type<Record>, std::move(*record));
}

// In the order of the message's alternatives.
constexpr std::array<Kind, 13> kKinds{{
    {"custom_ack", true, &decode_as<Ack>, &decode_part_as<Ack>},
    {"custom_quotes_withdraw_all_ack", true, &decode_as<maker::WithdrawAllAck>,
     &decode_part_as<maker::WithdrawAllAck>},
    {"custom_rfq_status", true, &decode_as<RfqStatus>, &decode_part_as<RfqStatus>},
    {"custom_rfq_offer", true, &decode_as<Offer>, &decode_part_as<Offer>},
    {"custom_rfq_closed", true, &decode_as<Closed>, &decode_part_as<Closed>},
    {"custom_quote", true, &decode_as<Quote>, &decode_part_as<Quote>},
    {"custom_quote_outcome", true, &decode_as<QuoteOutcome>, &decode_part_as<QuoteOutcome>},
    {"custom_fill", true, &decode_as<Fill>, &decode_part_as<Fill>},
    {"custom_settlement", true, &decode_as<Settlement>, &decode_part_as<Settlement>},
    {"custom_trade_print", true, &decode_as<TradePrint>, &decode_part_as<TradePrint>},
    {"custom_rfqs_page", true, &decode_as<RfqsPage>, &decode_part_as<RfqsPage>},
    {"custom_trades_page", false, &decode_as<TradesPage>, &decode_part_as<TradesPage>},
    {"custom_rfq_preview", false, &decode_as<Preview>, &decode_part_as<Preview>},
}};
// Adding an alternative to the variant stops the build here until the table's size follows; the
// order of the rows is not checked.
static_assert(kKinds.size() == std::variant_size_v<MessageVariant>);

const Kind* find_kind(std::string_view name) {
  for (const Kind& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace

// An unknown kind returns before any schema is consulted.
util::Result<Message> Message::decode(std::string_view kind, nlohmann::json value) {
  const Kind* found = find_kind(kind);
  if (found == nullptr) return util::fail("Unknown custom message");
  return found->decode(found->name, std::move(value));
}

util::Result<Message> Message::decode(std::string_view kind, const util::json::ParsedText& text,
                                      const nlohmann::json& value) {
  const Kind* found = find_kind(kind);
  if (found == nullptr) return util::fail("Unknown custom message");
  return found->decode_part(found->name, text, value);
}

// "custom_trades_page" is found but has `pushed` false, so it gives false just as an unknown name
// does.
bool Message::server_kind(std::string_view kind) {
  const Kind* found = find_kind(kind);
  return found != nullptr && found->pushed;
}

}  // namespace exchange::custom
