#include "exchange/protocol/client_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "assets/short_name.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "exchange/protocol/change.hpp"
#include "exchange/protocol/next_id.hpp"
#include "exchange/protocol/sheet_frame.hpp"
#include "exchange/protocol/sheet_update.hpp"
#include "exchange/protocol/wire/asset_name.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "exchange_maker_risk/capability.hpp"
#include "util/async/clock.hpp"
#include "util/json/writer.hpp"
#include "util/url/url.hpp"

namespace exchange::protocol {
namespace {

using Json = nlohmann::json;

constexpr auto kInFlightLifetime = std::chrono::seconds(60);

std::unexpected<std::string> invalid() { return util::fail(std::string(wire::kInvalidMessage)); }

// Decimal text that reads as a finite double above zero (a very small one reads as 0).
bool positive_decimal(const std::string& text) {
  if (!wire::decimal(text)) return false;
  double value = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  return read.ec == std::errc() && std::isfinite(value) && value > 0;
}

std::optional<std::string> checked_asset(const std::optional<std::string>& asset) {
  if (asset && wire::AssetName::valid(*asset)) return asset;
  return std::nullopt;
}

// Sorted by send time, newest first; rows sent at the same time keep their order.
void newest_first(std::vector<History>& rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].sent_at != rows[b].sent_at) return rows[a].sent_at > rows[b].sent_at;
    return a < b;
  });
  std::vector<History> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// ---- sheet-history descriptions

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string shown(const Json& value) { return util::json::dump(value); }

std::string snapshot_line(const std::string& name, std::string_view how, const Json& params) {
  std::string line = name + " " + std::string(how) + " · vol ";
  const Json& vol = member_or_null(params, "vol");
  for (std::size_t i = 0; i < kGridLabels.size(); ++i) {
    if (i > 0) line += '/';
    line += shown(member_or_null(vol, kGridLabels[i]));
  }
  line += " · edge " + shown(member_or_null(params, "edge"));
  line += " · size " + shown(member_or_null(params, "max_size"));
  return line;
}

std::string description(const Json& current, const Json* previous) {
  if (!current.is_object()) return "Sheet unavailable";
  const bool have_previous = previous != nullptr && previous->is_object();
  std::vector<std::string> lines;
  if (have_previous) {
    for (auto it = previous->begin(); it != previous->end(); ++it) {
      if (!current.contains(it.key())) lines.push_back(assets::short_name(it.key()) + " removed");
    }
  }
  for (auto it = current.begin(); it != current.end(); ++it) {
    const std::string name = assets::short_name(it.key());
    const Json& now = it.value();
    if (!have_previous) {
      lines.push_back(snapshot_line(name, "snapshot (earlier version not loaded)", now));
      continue;
    }
    const auto before = previous->find(it.key());
    if (before == previous->end()) {
      lines.push_back(snapshot_line(name, "added", now));
      continue;
    }
    const Json& old_vol = member_or_null(*before, "vol");
    const Json& new_vol = member_or_null(now, "vol");
    for (const std::string_view label : kGridLabels) {
      const Json& a = member_or_null(old_vol, label);
      const Json& b = member_or_null(new_vol, label);
      if (a != b) {
        lines.push_back(name + " " + std::string(label) + " vol " + shown(a) + "→" + shown(b));
      }
    }
    for (const auto& [key, label] :
         {std::pair<std::string_view, std::string_view>{"edge", "edge"}, {"max_size", "size"}}) {
      const Json& a = member_or_null(*before, key);
      const Json& b = member_or_null(now, key);
      if (a != b) {
        lines.push_back(name + " " + std::string(label) + " " + shown(a) + "→" + shown(b));
      }
    }
  }
  if (lines.empty()) return "No parameter changes";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += " · ";
    out += lines[i];
  }
  return out;
}

}  // namespace

bool fresh(std::int64_t as_of, const ExchangeSnapshot& snapshot,
           std::chrono::steady_clock::time_point now) {
  if (!snapshot.server_clock) return false;
  const auto server = snapshot.server_clock->now_at(now);
  if (!server) return false;
  // In 128 bits: neither difference can overflow.
  const __int128 behind = static_cast<__int128>(*server) - as_of;
  return behind < 10'001 && behind >= -1'000;
}

std::optional<std::string> closes_asset(std::string_view path) {
  constexpr std::string_view kPrefix = "/market/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  for (const std::string_view suffix : {"/closes?limit=60", "/closes?limit=1440"}) {
    if (path.size() >= kPrefix.size() + suffix.size() && path.ends_with(suffix)) {
      return std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::int64_t>>>>
chart_series(const wire::Decoded& message) {
  const auto* series = std::get_if<wire::Closes>(&message.payload);
  if (series == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::int64_t>> closes;
  closes.reserve(series->candles.size());
  for (const wire::Candle& candle : series->candles)
    closes.emplace_back(candle.close, candle.end_time);
  return std::make_pair(series->asset, std::move(closes));
}

ClientProtocol::ClientProtocol(const util::async::Clock& clock, WallClock wall)
    : last_message_at(clock.now()),
      clock_(&clock),
      wall_(wall ? std::move(wall) : WallClock(&sent_timestamp_ms)) {}

ClientProtocol::ClientProtocol() : ClientProtocol(util::async::Clock::steady()) {}

std::string ClientProtocol::websocket_url(std::string_view base) const {
  auto url = util::url::Url::parse(base);
  if (!url) return std::string(base);
  std::string href = url->href();
  if (!custom_rfqs) return href;
  std::string fragment;
  if (url->fragment()) {
    fragment = "#" + *url->fragment();
    href.erase(href.size() - fragment.size());
  }
  if (!url->query()) {
    href += '?';
  } else if (!url->query()->empty()) {
    href += '&';
  }
  href += "custom_rfqs=v1";
  return href + fragment;
}

void ClientProtocol::connected() {
  ++generation;
  in_flight.clear();
  sheet_live = false;
  sheet_known = false;
  assets.clear();
  listed_assets.reset();
  account_id.reset();
  account_as_of.reset();
  last_message_at = clock_->now();
  last_live_message_at.reset();
  page_cursors.clear();
  history_pages.clear();
  positions_batch.reset();
  positions_due.reset();
  positions_failures = 0;
  custom_history_complete = false;
  custom_positions_complete = false;
}

std::string ClientProtocol::page_path(std::string_view path,
                                      const std::optional<std::string>& cursor) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"limit", "50"}};
  if (cursor) pairs.emplace_back("cursor", *cursor);
  return std::string(path) + "?" + util::url::form_urlencoded(pairs);
}

std::string ClientProtocol::page_path(bool custom_rfqs, std::string_view path,
                                      const std::optional<std::string>& cursor) {
  std::string out = page_path(path, cursor);
  if (custom_rfqs && (path == "/positions" || path == "/history")) out += "&custom_rfqs=v1";
  return out;
}

bool ClientProtocol::page_matches(const std::string& snapshot_cursor,
                                  const std::optional<std::string>& path) {
  if (!path || path->find("cursor=") == std::string::npos) {
    page_cursors["/history"] = snapshot_cursor;
    history_pages["/history"] = 0;
  }
  const auto found = page_cursors.find("/history");
  return found != page_cursors.end() && found->second == snapshot_cursor;
}

util::Status ClientProtocol::match_account(std::string_view account) const {
  if (!account_id || *account_id != account) {
    return util::fail("History account did not match connection");
  }
  return {};
}

void ClientProtocol::positions_changed(std::uint64_t seconds) {
  if (positions_revision < std::numeric_limits<std::uint64_t>::max()) ++positions_revision;
  if (!positions_due) positions_due = clock_->now() + std::chrono::seconds(seconds);
}

void ClientProtocol::positions_failed() {
  positions_batch.reset();
  const std::uint32_t before = positions_failures;
  if (positions_failures < std::numeric_limits<std::uint32_t>::max()) ++positions_failures;
  const std::uint64_t delay =
      std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(before, 5), 30);
  positions_due = clock_->now() + std::chrono::seconds(delay);
}

std::vector<std::string> ClientProtocol::poll_positions() {
  if (!account_id || positions_batch || !positions_due || clock_->now() < *positions_due) return {};
  std::string path = page_path(custom_rfqs, "/positions", std::nullopt);
  positions_due.reset();
  PositionsBatch batch;
  batch.path = path;
  batch.revision = positions_revision;
  batch.requested.insert(path);
  positions_batch = std::move(batch);
  return {path};
}

void ClientProtocol::abandon_sheet_reads() {
  std::erase_if(in_flight,
                [](const auto& entry) { return entry.second.kind == SentKind::get_sheet; });
}

void ClientProtocol::next_page(const std::string& chain, const std::optional<std::string>& cursor,
                               std::vector<std::string>& reads) {
  const std::uint64_t count = ++history_pages[chain];
  if (count < kMaxPages && cursor) reads.push_back(page_path(custom_rfqs, chain, cursor));
}

// ---- encoding

util::Status ClientProtocol::encode_sheet(const SheetRequest& request, bool partial,
                                          std::vector<Asset>& complete, wire::Client& frame) const {
  const bool publishes = std::any_of(request.assets.begin(), request.assets.end(),
                                     [](const Asset& a) { return !a.withdraw; });
  if (publishes && !listed_assets) {
    return util::fail("Waiting for a fresh exchange catalog before publishing quotes");
  }
  const auto listed = [&](const std::string& symbol) {
    return listed_assets && listed_assets->contains(symbol);
  };
  std::vector<Asset> kept;
  for (const Asset& asset : request.assets) {
    if (asset.withdraw || listed(asset.symbol)) kept.push_back(asset);
  }
  if (kept.empty())
    return util::fail("No quoted assets are listed in the current exchange catalog");

  for (const Asset& row : assets) {
    if (listed(row.symbol)) complete.push_back(row);
  }
  merge_assets(complete, kept);

  if (!partial && !sheet_live) {
    auto converted = sheet_assets(complete);
    if (!converted) return std::unexpected(std::move(converted.error()));
    frame.frame = wire::Client::Sheet{
        request.update_id, wire::FullSheet{request.update_id, request.model, request.ttl_s,
                                           std::move(*converted), request.reason}};
  } else {
    auto converted = sheet_update_assets(kept);
    if (!converted) return std::unexpected(std::move(converted.error()));
    frame.frame = wire::Client::SheetUpdate{
        request.update_id,
        wire::PartialSheet{request.reason, request.update_id, std::nullopt, std::move(*converted)}};
  }
  return {};
}

util::Result<std::string> ClientProtocol::encode_sheet_mode(const Request& request, bool partial) {
  const Instant now = clock_->now();
  std::erase_if(in_flight,
                [&](const auto& entry) { return now - entry.second.sent_at >= kInFlightLifetime; });

  wire::Client frame{wire::Client::Heartbeat{}};
  std::optional<std::uint64_t> id;
  SentKind kind = SentKind::sheet;
  std::vector<Asset> complete;
  if (std::holds_alternative<HeartbeatRequest>(request)) {
    if (!listed_assets) {
      return util::fail("Waiting for a fresh exchange catalog before renewing quotes");
    }
  } else if (std::holds_alternative<GetSheetRequest>(request)) {
    id = take_id();
    kind = SentKind::get_sheet;
    frame.frame = wire::Client::GetSheet{*id, {}};
  } else if (std::holds_alternative<GetAccountRequest>(request)) {
    id = take_id();
    kind = SentKind::get_account;
    frame.frame = wire::Client::GetAccount{*id, {}};
  } else if (const auto* resume = std::get_if<ResumeRequest>(&request)) {
    id = take_id();
    kind = SentKind::resume;
    frame.frame = wire::Client::Resume{*id, wire::Resume{resume->cursor}};
  } else if (const auto* cancel = std::get_if<CancelAllRequest>(&request)) {
    id = cancel->update_id;
    kind = SentKind::cancel_all;
    frame.frame =
        wire::Client::CancelAllSheets{cancel->update_id, wire::Mutation{cancel->update_id}};
  } else {
    const auto& sheet = std::get<SheetRequest>(request);
    if (auto built = encode_sheet(sheet, partial, complete, frame); !built) {
      return std::unexpected(std::move(built.error()));
    }
    id = sheet.update_id;
  }

  if (auto valid = wire::Client::validate(frame); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (id) {
    if (in_flight.contains(*id)) return util::fail("Exchange request ID is already in use");
    in_flight.emplace(*id, Sent{std::move(complete), now, false, kind});
  }
  std::string text;
  wire::Client::serialize(frame, text);
  if (text.empty()) return util::fail("Could not encode exchange request");
  return text;
}

// ---- applying

util::Result<Outcome> ClientProtocol::apply(wire::Decoded message, ExchangeSnapshot& snapshot) {
  const bool live = !message.path.has_value();
  if (live) {
    const Instant now = clock_->now();
    last_message_at = now;
    last_live_message_at = now;
    snapshot.last_live_message = LastLiveMessage{generation, now};
  }
  const bool private_event = std::holds_alternative<wire::Fill>(message.payload) ||
                             std::holds_alternative<wire::Settlement>(message.payload);
  if (private_event && !account_id) return util::fail("Private event arrived before catalog");
  if (live) {
    snapshot.server_clock =
        ServerClock::observe(snapshot.server_clock, message.server_ts, clock_->now());
  }

  Step step = std::visit(
      [&](auto& payload) -> Step {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, wire::ServerHeartbeat> ||
                      std::is_same_v<P, wire::Unknown>) {
          return Handled{};
        } else if constexpr (std::is_same_v<P, custom::Message>) {
          return custom_message(std::move(payload), snapshot);
        } else if constexpr (std::is_same_v<P, wire::Catalog>) {
          return catalog(payload, live, snapshot);
        } else if constexpr (std::is_same_v<P, wire::Tick>) {
          return price_tick(payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::FeedStatus>) {
          return feed_status(payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::Closes>) {
          return recent_closes(payload);
        } else if constexpr (std::is_same_v<P, wire::Account>) {
          return account_snapshot(payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::SheetSnapshot>) {
          return sheet_snapshot(message.id, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::SheetAck>) {
          return sheet_ack(message.id, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::CancelAck>) {
          return cancel_ack(message.id, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::ApiError>) {
          return error(message.id, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::SheetHistoryPage>) {
          return sheet_history(message.path, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::ResumeAck>) {
          // An answer to no resume in flight changes nothing; the replay that a matched answer
          // continues is not part of this state yet.
          const auto sent = message.id ? in_flight.find(*message.id) : in_flight.end();
          if (sent == in_flight.end() || sent->second.kind != SentKind::resume) {
            return Handled{{}, false};
          }
          return util::fail("This exchange message cannot be applied yet");
        } else {
          // Fills, settlements and history and positions pages rest on the replay checkpoint and
          // the maker terminal, which are not part of this state yet.
          return util::fail("This exchange message cannot be applied yet");
        }
      },
      message.payload);
  if (!step) return std::unexpected(std::move(step.error()));
  if (step->complete) {
    // The maker terminal keeps only the fills still shown here, once it joins the snapshot.
    if (history_notice) snapshot.history_notice = history_notice;
  }
  return std::move(step->outcome);
}

ClientProtocol::Step ClientProtocol::custom_message(custom::Message message,
                                                    ExchangeSnapshot& snapshot) const {
  Handled handled;
  if (const auto* ack = std::get_if<custom::maker::WithdrawAllAck>(&message)) {
    handled.outcome.withdraw_all_ack = *ack;
  }
  if (!custom_rfqs) return util::fail("Undeclared custom message");
  if (!account_id) return util::fail("Custom event arrived before catalog");
  if (std::holds_alternative<custom::Fill>(message) ||
      std::holds_alternative<custom::Settlement>(message)) {
    // Custom fills and settlements are applied once by their cursor, which the replay
    // checkpoint records; it is not part of this state yet.
    return util::fail("This exchange message cannot be applied yet");
  }
  if (auto folded = snapshot.custom.edit().apply(std::move(message)); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  return handled;
}

ClientProtocol::Step ClientProtocol::catalog(const wire::Catalog& catalog, bool live,
                                             ExchangeSnapshot& snapshot) {
  const auto kept_assets = snapshot.catalog_assets;
  const auto kept_take = snapshot.take_assets;
  // A WebSocket catalog after an HTTP one on the same connection keeps the HTTP catalog's lists.
  const bool keep_previous = live && !account_id && listed_assets;

  if (live) {
    const auto& blocks = catalog.capabilities;
    snapshot.exchange_maker_risk_capability.reset();
    if (blocks.maker_risk) {
      snapshot.exchange_maker_risk_capability =
          exchange_maker_risk::Capability::decode(*blocks.maker_risk);
    }
    std::optional<custom::Capabilities> capability;
    if (blocks.custom_rfqs) {
      if (auto read = custom::schema::capability(*blocks.custom_rfqs))
        capability = std::move(*read);
    }
    snapshot.custom.edit().capability = std::move(capability);
  }

  std::vector<lane_b::take::TakeAsset> take;
  std::vector<assets::AssetInfo> list;
  std::set<std::string> seen;
  for (const wire::CatalogSource& source : catalog.sources) {
    for (const wire::CatalogAsset& asset : source.assets) {
      if (!wire::AssetName::valid(asset.asset) || !seen.insert(asset.asset).second) continue;
      std::optional<std::string> tick;
      if (asset.tick_size && positive_decimal(*asset.tick_size)) tick = asset.tick_size;
      take.push_back(lane_b::take::TakeAsset{
          custom::AssetContext{asset.asset, std::string(wire::text_of(source.id)),
                               std::string(wire::text_of(source.settlement))},
          tick});
      list.push_back(assets::AssetInfo{asset.asset, source.quote_currency, tick});
    }
  }
  if (keep_previous) {
    list = kept_assets.value_or(std::vector<assets::AssetInfo>{});
    snapshot.take_assets = kept_take;
  } else {
    snapshot.take_assets.set(std::move(take));
  }

  for (const assets::AssetInfo& asset : list) {
    if (asset.tick_size) snapshot.price_ticks[asset.symbol] = *asset.tick_size;
  }
  snapshot.catalog_symbols.clear();
  std::set<std::string> listed;
  for (const assets::AssetInfo& asset : list) {
    snapshot.catalog_symbols.push_back(asset.symbol);
    listed.insert(asset.symbol);
  }
  listed_assets = std::move(listed);
  std::erase_if(assets, [&](const Asset& row) { return !listed_assets->contains(row.symbol); });
  snapshot.catalog_assets = std::move(list);
  if (!live) return Handled{{}, false};

  snapshot.catalog_generation = generation;
  snapshot.positions_generation.reset();
  // Here the catalog starts the replay of its account: the checkpoint is loaded and restored into
  // the snapshot, the account becomes the connection's, and the first history, sheet-history and
  // positions reads are queued with the requests Resume and GetSheet. The replay checkpoint is not
  // part of this state yet.
  return util::fail("This exchange message cannot be applied yet");
}

ClientProtocol::Step ClientProtocol::price_tick(const wire::Tick& tick,
                                                ExchangeSnapshot& snapshot) const {
  std::string source(wire::text_of(tick.source));
  // When the tick is new (another source, time or price than the stored one), the maker
  // terminal's revision is raised here, once the terminal metadata joins the snapshot.
  snapshot.source_prices[tick.asset] =
      SourcePrice{std::move(source), tick.price, generation, tick.observed_at};
  protocol::apply(PriceChange{tick.asset, tick.price}, snapshot, wall_());
  return Handled{};
}

ClientProtocol::Step ClientProtocol::feed_status(const wire::FeedStatus& status,
                                                 ExchangeSnapshot& snapshot) const {
  auto since = wire::utc(status.since);
  if (!since) return invalid();
  std::erase_if(snapshot.feed_status, [&](const FeedState& s) { return s.symbol == status.asset; });
  snapshot.feed_status.push_back(
      FeedState{status.asset, status.status, std::move(*since), generation});
  return Handled{};
}

ClientProtocol::Step ClientProtocol::recent_closes(const wire::Closes& series) const {
  auto closes = wire::closes(series);
  if (!closes) return invalid();
  Handled handled;
  handled.outcome.effect = ClosesEffect{series.asset, std::move(*closes)};
  return handled;
}

ClientProtocol::Step ClientProtocol::account_snapshot(const wire::Account& account,
                                                      ExchangeSnapshot& snapshot) {
  if (account_id && *account_id != account.account_id) {
    return util::fail("Account snapshot did not match this connection");
  }
  if (account_as_of && account.as_of < *account_as_of) return Handled{{}, false};
  account_as_of = account.as_of;
  protocol::apply(
      AccountChange{wire::money(account.available), wire::money(account.locked),
                    wire::money(account.profit_today), wire::money(account.profit_all_time)},
      snapshot, wall_());
  if (account.pots) {
    const wire::AccountPots& p = *account.pots;
    std::optional<std::string> withdrawable;
    if (p.withdrawable) withdrawable = wire::money(*p.withdrawable);
    snapshot.account->pots =
        AccountPots{wire::money(p.pnl), wire::money(p.credit), wire::money(p.deposit),
                    std::move(withdrawable), p.withdrawable_status};
  }
  return Handled{};
}

ClientProtocol::Step ClientProtocol::sheet_snapshot(const std::optional<std::uint64_t>& id,
                                                    const wire::SheetSnapshot& record,
                                                    ExchangeSnapshot& snapshot) {
  if (id) {
    const auto sent = in_flight.find(*id);
    if (sent == in_flight.end() || sent->second.kind != SentKind::get_sheet)
      return Handled{{}, false};
    in_flight.erase(sent);
  }
  if (record.api_key_id && !record.api_key_id->empty()) snapshot.device_key_id = record.api_key_id;
  auto rows = wire::sheet(record);
  if (!rows) return invalid();
  if (rows->empty()) {
    snapshot.live_sheet.reset();
  } else {
    std::optional<std::int64_t> sent_at;
    if (record.updated_at && *record.updated_at >= 0) sent_at = record.updated_at;
    snapshot.live_sheet = LiveSheetMetadata{record.version, sent_at};
  }
  sheet_live = record.sheet.has_value();
  sheet_known = true;
  Handled handled;
  handled.outcome.sheet_loaded = true;
  assets = std::move(*rows);
  protocol::apply(SheetsChange{assets}, snapshot, wall_());
  return handled;
}

ClientProtocol::Step ClientProtocol::sheet_ack(const std::optional<std::uint64_t>& id,
                                               const wire::SheetAck& ack,
                                               ExchangeSnapshot& snapshot) {
  if (!id) return Handled{{}, false};
  const auto sent = in_flight.find(*id);
  if (sent == in_flight.end() || sent->second.kind != SentKind::sheet) return Handled{{}, false};
  const std::uint64_t update_id = ack.update_id();
  Handled handled;

  if (const auto* refused = std::get_if<wire::SheetAck::Error>(&ack.status)) {
    handled.outcome.effect = refusal(sent->second, refused->error, update_id, snapshot);
    return handled;
  }

  const auto* accepted = std::get_if<wire::SheetAck::Accepted>(&ack.status);
  const bool unchanged = accepted == nullptr;
  if (sent->second.acked) {
    handled.outcome.effect =
        protocol::apply(SheetAcceptedChange{update_id, unchanged}, snapshot, wall_());
    return Handled{std::move(handled.outcome), false};
  }
  sent->second.acked = true;
  sheet_live = true;
  if (accepted != nullptr) {
    std::int64_t sent_at = static_cast<std::int64_t>(wall_());
    if (accepted->updated_at && *accepted->updated_at >= 0) sent_at = *accepted->updated_at;
    snapshot.live_sheet = LiveSheetMetadata{accepted->version, sent_at};
  }
  assets = sent->second.assets;
  if (assets.empty()) {
    snapshot.live_sheet.reset();
    if (accepted != nullptr) sheet_live = false;
  }
  protocol::apply(SheetsChange{assets}, snapshot, wall_());
  handled.outcome.reads.push_back(page_path("/sheets/history", std::nullopt));
  handled.outcome.effect =
      protocol::apply(SheetAcceptedChange{update_id, unchanged}, snapshot, wall_());
  return handled;
}

Effect ClientProtocol::refusal(Sent& sent, const wire::ApiError& error, std::uint64_t update_id,
                               ExchangeSnapshot& snapshot) const {
  sent.acked = true;
  const auto kind = wire::ApiError::classify(error.code);
  if (!kind) return NoEffect{};  // no status line for a code this program does not know
  return protocol::apply(SheetRefusedChange{checked_asset(error.asset), update_id, *kind}, snapshot,
                         wall_());
}

ClientProtocol::Step ClientProtocol::cancel_ack(const std::optional<std::uint64_t>& id,
                                                const wire::CancelAck& ack,
                                                ExchangeSnapshot& snapshot) {
  if (!id) return Handled{{}, false};
  const auto sent = in_flight.find(*id);
  if (sent == in_flight.end() || sent->second.kind != SentKind::cancel_all)
    return Handled{{}, false};
  in_flight.erase(sent);
  sheet_live = false;
  assets.clear();
  snapshot.sheets.clear();
  Handled handled;
  handled.outcome.effect =
      protocol::apply(SheetAcceptedChange{ack.update_id, false}, snapshot, wall_());
  return handled;
}

ClientProtocol::Step ClientProtocol::error(const std::optional<std::uint64_t>& id,
                                           const wire::ApiError& error,
                                           ExchangeSnapshot& snapshot) {
  Handled handled;
  if (!id) return handled;
  const auto sent = in_flight.find(*id);
  if (sent == in_flight.end() ||
      (sent->second.kind != SentKind::sheet && sent->second.kind != SentKind::cancel_all)) {
    return handled;
  }
  handled.outcome.effect = refusal(sent->second, error, *id, snapshot);
  return handled;
}

ClientProtocol::Step ClientProtocol::sheet_history(const std::optional<std::string>& path,
                                                   const wire::SheetHistoryPage& page,
                                                   ExchangeSnapshot& snapshot) {
  if (auto matched = match_account(page.account_id); !matched) {
    return std::unexpected(std::move(matched.error()));
  }
  const std::string chain = "/sheets/history";
  if (!path || path->find("cursor=") == std::string::npos) history_pages[chain] = 0;

  auto& rows = snapshot.history.edit();
  for (const wire::SheetHistoryItem& item : page.items) {
    // An item whose time cannot be shown is skipped: the page is re-read by every connection,
    // and one bad item must not end each of them.
    if (item.created_at < 0) continue;
    auto created_at = wire::utc(item.created_at);
    if (!created_at) continue;
    sheet_params[{item.api_key_id, item.version}] = std::make_shared<const Json>(item.sheet.assets);
    std::erase_if(rows, [&](const History& row) {
      return row.api_key_id == item.api_key_id && row.version == item.version;
    });
    rows.push_back(History{static_cast<std::uint64_t>(item.created_at), item.version, item.key_name,
                           item.api_key_id, std::move(*created_at), "",
                           item.reason.value_or("No reason supplied")});
  }
  describe_history(snapshot);
  newest_first(rows);
  if (rows.size() > kMaxHistory) rows.resize(kMaxHistory);
  std::erase_if(sheet_params, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const History& row) {
      return row.api_key_id == entry.first.first && row.version == entry.first.second;
    });
  });

  Handled handled;
  next_page(chain, page.next_cursor, handled.outcome.reads);
  // The checkpoint is saved here once the replay checkpoint is part of this state.
  return handled;
}

void ClientProtocol::describe_history(ExchangeSnapshot& snapshot) const {
  for (History& row : snapshot.history.edit()) {
    if (!row.api_key_id) continue;
    const auto current = sheet_params.find({*row.api_key_id, row.version});
    if (current == sheet_params.end()) continue;
    const Json* previous = nullptr;
    if (row.version > 0) {
      const auto before = sheet_params.find({*row.api_key_id, row.version - 1});
      if (before != sheet_params.end()) previous = before->second.get();
    }
    row.changed = description(*current->second, previous);
  }
}

}  // namespace exchange::protocol
