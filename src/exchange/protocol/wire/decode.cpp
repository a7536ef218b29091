/*
 * Turns a frame or an HTTP body into a Decoded value in stages. The text is parsed once, a kind is
 * taken from the frame's type or the request path, and payload reads the record for that kind and
 * checks its values. A frame must then also satisfy envelope_rule, which compares its id, cursor
 * and received time with what the payload demands; heartbeats leave earlier, with checks of their
 * own. Every stage returns at its first failure, so later stages dereference optionals and
 * iterators that earlier ones have established.
 */
#include "exchange/protocol/wire/decode.hpp"

#include <utility>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/protocol/wire/asset_name.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

using Json = nlohmann::json;

// Inclusive limit for one "recent_closes" series: 1440 candles pass, 1441 are refused.
constexpr std::size_t kMaxCandles = 1440;

std::unexpected<std::string> invalid() { return util::fail(std::string(kInvalidMessage)); }

// The alternative is named outright instead of being left to the variant's converting constructor.
// The decay is needed because T is deduced as a reference when an lvalue is passed.
template <typename T>
Payload make(T&& value) {
  return Payload(std::in_place_type<std::decay_t<T>>, std::forward<T>(value));
}

// The text is parsed once, whole, within the kit's size and depth limits. A key given twice keeps
// its last value in the tree, and the repeats are listed: every record of the frame is read from
// the parsed text, so that it refuses a repeated key while a map keeps the last value.
util::Result<util::json::ParsedText> parse_text(std::string_view text) {
  auto parsed = util::json::ParsedText::parse(text);
  // The parser's own error is dropped, so that malformed text gives the same fixed sentence as a
  // bad value.
  if (!parsed) return invalid();
  return std::move(*parsed);
}

// Where a payload is read from: an in-memory value, or a part of a parsed text.
struct ReadFrom {
  // Both members only refer to data owned by the caller, which must outlive this reader. A null
  // text marks an in-memory value.
  const Json& value;
  const util::json::ParsedText* text;

  template <typename T>
  util::Result<T> read() const {
    // Only the form with the text can refuse a repeated key, since a plain JSON value no longer
    // shows that a key came twice.
    return text != nullptr ? parse<T>(*text, value) : parse<T>(value);
  }
};

// For amounts that may be negative, such as a loss; both ends are included.
bool safe_signed(std::int64_t value) {
  return value >= -kMaxSafeInteger && value <= kMaxSafeInteger;
}

// ---- per-kind checks after reading

util::Status check_fill(const Fill& fill) {
  if (auto valid = validate_contract(fill.contract); !valid) return valid;
  // safe_instant serves as a plain range test from 0 to 2^53 - 1, so it suits the fee as well as
  // the time, and a negative fee is refused. The price bounds are inclusive: 1 and 999 pass, 0 and
  // 1000 fail.
  const bool ok = !fill.fill_id.empty() && safe_id(fill.size) && fill.price >= 1 &&
                  fill.price <= 999 && safe_instant(fill.fee) && safe_instant(fill.filled_at);
  if (!ok) return invalid();
  return {};
}

util::Status check_settlement(const Settlement& s) {
  if (auto valid = validate_contract(s.contract); !valid) return valid;
  // A payout or refund of 0 is valid, as a losing settlement may need; the outcome must be one of
  // the three words exactly.
  const bool ok = !s.fill_id.empty() && safe_instant(s.payout) && safe_instant(s.fee_refund) &&
                  safe_instant(s.settled_at) &&
                  (s.outcome == "win" || s.outcome == "loss" || s.outcome == "no_result");
  if (!ok) return invalid();
  return {};
}

bool check_account(const Account& a) {
  if (!safe_instant(a.as_of) || !safe_instant(a.available) || !safe_instant(a.locked)) {
    return false;
  }
  if (a.pots) {
    const AccountPots& p = *a.pots;
    if (p.withdrawable && !safe_instant(*p.withdrawable)) return false;
    if (!safe_instant(p.pnl) || !safe_instant(p.credit) || !safe_instant(p.deposit)) return false;
    const bool figure = p.withdrawable_status == WithdrawableStatus::exact ||
                        p.withdrawable_status == WithdrawableStatus::conservative;
    // The amount is present exactly when the status says there is a figure. Status exact without
    // an amount compares false with true and is refused; an amount under a status other than these
    // two is refused as well.
    if (p.withdrawable.has_value() != figure) return false;
  }
  return safe_signed(a.profit_today) && safe_signed(a.profit_all_time);
}

// Pages that hold custom rows are held to their whole document first. True when a row of the
// array `rows` has a text `member` that `matches`.
template <typename Matches>
bool any_row(const Json& page, std::string_view rows, std::string_view member, Matches matches) {
  const auto list = page.find(rows);
  // A page of the wrong shape answers false rather than failing: find gives end() on a value that
  // is no object. The page then goes on to its ordinary reader.
  if (list == page.end() || !list->is_array()) return false;
  for (const Json& row : *list) {
    if (!row.is_object()) continue;
    const auto value = row.find(member);
    // The type is tested before get_ref, which throws when the value is not a string.
    if (value != row.end() && value->is_string() && matches(value->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// A prefix test, so one event of any "custom_" type puts the whole page under the schema.
bool has_custom_event(const Json& page) {
  return any_row(page, "events", "type",
                 [](const std::string& type) { return type.starts_with("custom_"); });
}

bool has_custom_position(const Json& page) {
  return any_row(page, "positions", "kind", [](const std::string& kind) { return kind == "custom"; });
}

// For kinds that need no value checks here beyond what their record's reader does.
template <typename T>
util::Result<Payload> read_plain(const ReadFrom& from) {
  auto read = from.read<T>();
  if (!read) return std::unexpected(std::move(read.error()));
  return make(std::move(*read));
}

// ---- envelope rules of a frame, by the payload it carries

bool received_at_rule(const Envelope& e) {
  // The time of receipt may equal the server time but not pass it: with server_ts 1000, 1000 is
  // accepted and 1001 refused. Success also proves that the id is present, which envelope_rule
  // relies on.
  return e.received_at && e.id && *e.received_at >= 0 && *e.received_at <= e.server_ts;
}

bool durable_event_rule(const Envelope& e) {
  // These events answer no request, so an id is refused, and they must carry a cursor of 1 to
  // kMaxCursorBytes bytes.
  return !e.id && e.cursor && !e.cursor->empty() && e.cursor->size() <= kMaxCursorBytes;
}

bool custom_rule(const Envelope& e, const custom::Message& message) {
  return std::visit(
      [&](const auto& record) -> bool {
        using R = std::decay_t<decltype(record)>;
        // The branch is chosen at compile time for each record type, so update_id is only named
        // for records that have it.
        if constexpr (std::is_same_v<R, custom::Offer> || std::is_same_v<R, custom::Closed> ||
                      std::is_same_v<R, custom::Quote> || std::is_same_v<R, custom::QuoteOutcome> ||
                      std::is_same_v<R, custom::TradePrint>) {
          return !e.id;
        } else if constexpr (std::is_same_v<R, custom::Fill> ||
                             std::is_same_v<R, custom::Settlement>) {
          return durable_event_rule(e);
        } else if constexpr (std::is_same_v<R, custom::Ack> ||
                             std::is_same_v<R, custom::maker::WithdrawAllAck>) {
          // The id is tested for presence first because it is dereferenced before received_at_rule
          // runs.
          return e.id && *e.id == record.update_id && received_at_rule(e);
        } else {
          return true;  // RFQ statuses and pages
        }
      },
      static_cast<const custom::MessageVariant&>(message));
}

bool envelope_rule(const Envelope& e, const Payload& p) {
  return std::visit(
      [&](const auto& record) -> bool {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, FeedStatus> || std::is_same_v<R, Catalog> ||
                      std::is_same_v<R, Tick> || std::is_same_v<R, Closes>) {
          // Pushed market data answers no request, so an id on it is refused.
          return !e.id;
        } else if constexpr (std::is_same_v<R, Fill> || std::is_same_v<R, Settlement>) {
          return durable_event_rule(e);
        } else if constexpr (std::is_same_v<R, SheetSnapshot> || std::is_same_v<R, ResumeAck>) {
          return received_at_rule(e);
        } else if constexpr (std::is_same_v<R, SheetAck> || std::is_same_v<R, CancelAck>) {
          // One acknowledgement offers the number as a method and the other as a field; if
          // constexpr compiles only the form that the type has.
          const std::uint64_t update_id = [&] {
            if constexpr (std::is_same_v<R, SheetAck>) {
              return record.update_id();
            } else {
              return record.update_id;
            }
          }();
          // The order matters: received_at_rule fails when the id is absent, so the dereference
          // after it is reached only with an id.
          return received_at_rule(e) && *e.id == update_id;
        } else if constexpr (std::is_same_v<R, custom::Message>) {
          return custom_rule(e, record);
        } else {
          // The remaining kinds, such as errors, account snapshots and pages, may come with or
          // without an id.
          return true;
        }
      },
      p);
}

}  // namespace

namespace {

// Every kind but the custom market's.
util::Result<Payload> standard_payload(std::string_view kind, const ReadFrom& from) {
  const Json& value = from.value;
  if (kind == "price_tick") {
    auto tick = from.read<Tick>();
    if (!tick) return std::unexpected(std::move(tick.error()));
    // The record keeps the price as text, so its form is checked here, along with the asset name
    // and the time.
    if (!decimal(tick->price) || !AssetName::valid(tick->asset) ||
        !safe_instant(tick->observed_at)) {
      return invalid();
    }
    return make(std::move(*tick));
  }
  if (kind == "fill") {
    auto fill = from.read<Fill>();
    if (!fill) return std::unexpected(std::move(fill.error()));
    if (auto ok = check_fill(*fill); !ok) return std::unexpected(std::move(ok.error()));
    return make(std::move(*fill));
  }
  if (kind == "settlement") {
    auto settlement = from.read<Settlement>();
    if (!settlement) return std::unexpected(std::move(settlement.error()));
    if (auto ok = check_settlement(*settlement); !ok) return std::unexpected(std::move(ok.error()));
    return make(std::move(*settlement));
  }
  // Reached through payload only; decode_ws deals with heartbeat frames itself.
  if (kind == "heartbeat") return read_plain<ServerHeartbeat>(from);
  if (kind == "error") return read_plain<ApiError>(from);
  if (kind == "feed_status") {
    auto status = from.read<FeedStatus>();
    if (!status) return std::unexpected(std::move(status.error()));
    if (!AssetName::valid(status->asset) || !safe_instant(status->since)) return invalid();
    return make(std::move(*status));
  }
  if (kind == "catalog") {
    auto catalog = from.read<Catalog>();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    // The version is compared as text, so "1.0" is refused.
    if (catalog->protocol_version != "1" || catalog->account_id.empty()) return invalid();
    return make(std::move(*catalog));
  }
  if (kind == "recent_closes") {
    auto series = from.read<Closes>();
    if (!series) return std::unexpected(std::move(series.error()));
    if (series->candles.size() > kMaxCandles || !safe_instant(series->as_of) ||
        !AssetName::valid(series->asset)) {
      return invalid();
    }
    return make(std::move(*series));
  }
  if (kind == "account_snapshot") {
    auto account = from.read<Account>();
    if (!account) return std::unexpected(std::move(account.error()));
    if (!check_account(*account)) return invalid();
    return make(std::move(*account));
  }
  if (kind == "history_page") {
    // The schema runs before the reader, so a page with custom rows that breaks it fails with the
    // schema's sentence. A page without such rows skips this step.
    if (has_custom_event(value)) {
      if (auto valid = custom::schema::validate("history_page", value); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    return read_plain<HistoryPage>(from);
  }
  if (kind == "positions_page") {
    if (has_custom_position(value)) {
      if (auto valid = custom::schema::validate("positions_page", value); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    return read_plain<PositionsPage>(from);
  }
  if (kind == "sheet_snapshot") return read_plain<SheetSnapshot>(from);
  if (kind == "sheet_ack") return read_plain<SheetAck>(from);
  if (kind == "resume_ack") return read_plain<ResumeAck>(from);
  if (kind == "sheet_history_page") return read_plain<SheetHistoryPage>(from);
  if (kind == "cancel_all_sheets_ack") {
    auto ack = from.read<CancelAck>();
    if (!ack) return std::unexpected(std::move(ack.error()));
    if (!safe_count(ack->cancelled_count) || !safe_id(ack->update_id)) return invalid();
    return make(std::move(*ack));
  }
  // A kind not matched above succeeds if its payload is an object, and only its name is kept:
  // "foo" with {} gives Unknown{"foo"}, while "foo" with [] is refused.
  if (!value.is_object()) return invalid();
  return make(Unknown{std::string(kind)});
}

}  // namespace

util::Result<Payload> payload(std::string_view kind, Json value) {
  if (custom::Message::server_kind(kind)) {
    auto message = custom::Message::decode(kind, std::move(value));
    if (!message) return std::unexpected(std::move(message.error()));
    return make(std::move(*message));
  }
  // The reader refers to the by-value parameter, which lives until this call returns; the result
  // holds records, not references into it.
  return standard_payload(kind, ReadFrom{value, nullptr});
}

util::Result<Payload> payload(std::string_view kind, const util::json::ParsedText& text,
                              const Json& value) {
  if (custom::Message::server_kind(kind)) {
    auto message = custom::Message::decode(kind, text, value);
    if (!message) return std::unexpected(std::move(message.error()));
    return make(std::move(*message));
  }
  return standard_payload(kind, ReadFrom{value, &text});
}

util::Result<Decoded> decode_ws(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& frame = parsed->root();
  // The key must be there even when its value is null, so a frame without "id" differs from one
  // with "id": null. This also keeps the at("id") below from throwing.
  if (!frame.is_object() || !frame.contains("id")) return invalid();

  const auto type = frame.find("type");
  // Null when the type is missing or is not text; both special cases below are then skipped and
  // the envelope's reader gets the frame.
  const std::string* kind =
      type != frame.end() && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
  const auto body = frame.find("payload");

  // Heartbeats are handled before the envelope is read because their server time is taken from the
  // payload, and their id must be null.
  if (kind != nullptr && *kind == "heartbeat") {
    if (!frame.at("id").is_null()) return invalid();
    if (body == frame.end()) return invalid();
    auto heartbeat = parse<ServerHeartbeat>(*parsed, *body);
    if (!heartbeat || !safe_instant(heartbeat->server_ts)) return invalid();
    // Copied out first: braced initialisers are evaluated left to right, so the heartbeat has been
    // moved from by the time the last member is set.
    const std::int64_t server_ts = heartbeat->server_ts;
    return Decoded{std::nullopt, std::nullopt, std::nullopt, make(std::move(*heartbeat)),
                   server_ts};
  }

  if (kind != nullptr && custom::Message::server_kind(*kind)) {
    const std::string_view document =
        *kind == "custom_quotes_withdraw_all_ack" ? "maker_envelope" : "custom_envelope";
    // The whole frame is checked before its envelope is read, so a malformed custom frame reports
    // the schema's sentence and not the general one.
    if (auto valid = custom::schema::validate(document, frame); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }

  // The envelope's reader only requires a payload; the payload is read from the text by kind.
  auto envelope = parse<Envelope>(*parsed, frame);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // Checked before envelope_rule, which uses server_ts as the upper bound for received_at.
  if (!safe_instant(envelope->server_ts)) return invalid();
  if (envelope->id && !safe_id(*envelope->id)) return invalid();

  // The iterator may be dereferenced because a frame without a payload has already failed in the
  // envelope's reader.
  auto read = payload(envelope->type, *parsed, *body);
  if (!read) return std::unexpected(std::move(read.error()));
  // Comes last because it needs both halves, for instance to match an acknowledgement's update_id
  // with the frame's id. It must also precede the move of the cursor below.
  if (!envelope_rule(*envelope, *read)) return invalid();
  return Decoded{envelope->id, std::nullopt, std::move(envelope->cursor), std::move(*read),
                 envelope->server_ts};
}

util::Result<Decoded> decode_http(std::string_view path, std::string_view body) {
  auto parsed = parse_text(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::string_view kind;
  // The first three paths must match exactly, so "/sheet?x=1" is refused, while "/history?x=1" is
  // accepted by its prefix. "/sheets/history" matches neither "/sheet" nor the "/history" prefix,
  // so it reaches its own branch.
  if (path == "/sheet") {
    kind = "sheet_snapshot";
  } else if (path == "/catalog") {
    kind = "catalog";
  } else if (path == "/account") {
    kind = "account_snapshot";
  } else if (path.starts_with("/market/")) {
    kind = "recent_closes";
  } else if (path.starts_with("/history")) {
    kind = "history_page";
  } else if (path.starts_with("/positions")) {
    kind = "positions_page";
  } else if (path.starts_with("/sheets/history")) {
    kind = "sheet_history_page";
  } else {
    return invalid();
  }
  // The whole body is the payload: there is no envelope around it, and so no envelope rule to
  // apply.
  auto read = payload(kind, *parsed, parsed->root());
  if (!read) return std::unexpected(std::move(read.error()));
  return Decoded{std::nullopt, std::string(path), std::nullopt, std::move(*read), 0};
}

}  // namespace exchange::protocol::wire
