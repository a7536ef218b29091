/*
 * Keeps the client side of one exchange connection: it encodes requests, matches answers to them
 * by id, and folds decoded messages into the snapshot. A connection starts with a reset; the first
 * live catalog then loads the account's checkpoint and asks for history, positions, resume and the
 * sheet. Each message passes through one dispatcher, whose handlers return an outcome with
 * effects, further reads and requests, or an error. Private events are recorded by cursor together
 * with the rows they produced, so a replay can skip what is already applied. The connection
 * generation marks which data the current connection has confirmed.
 */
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

// Sheet requests stay in `in_flight` after their answer, so that a repeated answer is recognised;
// this age limit is what removes them while a connection lasts. The removal happens when the next
// request is encoded, and an answer arriving after it finds no entry and is ignored.
constexpr auto kInFlightLifetime = std::chrono::seconds(60);

std::unexpected<std::string> invalid() { return util::fail(std::string(wire::kInvalidMessage)); }

// Decimal text that reads as a finite double above zero (a very small one reads as 0).
bool positive_decimal(const std::string& text) {
  if (!wire::decimal(text)) return false;
  double value = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  return read.ec == std::errc() && std::isfinite(value) && value > 0;
}

// Passes on the asset named by an exchange error only when it is a valid asset name; otherwise the
// refusal is reported without an asset.
std::optional<std::string> checked_asset(const std::optional<std::string>& asset) {
  if (asset && wire::AssetName::valid(*asset)) return asset;
  return std::nullopt;
}

// Sorted by send time, newest first; rows sent at the same time keep their order.
void newest_first(std::vector<History>& rows) {
  // Sorts indices rather than rows, and breaks ties by index, because std::sort alone does not
  // keep equal elements in order. Send times 5, 9, 5 give the order 1, 0, 2. Rows are moved once
  // at the end, when no comparison needs them any more.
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

// The checkpoint fields that the event handling changes in place.
struct ReplayMarks {
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  std::map<std::string, std::uint64_t> fill_ids;
  std::map<std::uint64_t, std::int64_t> fill_times;
  std::set<std::string> history_cursors;
  std::set<std::string> settled_fill_ids;

  // Takes full copies, so later edits of the checkpoint leave the marks untouched. `apply` pays
  // for this only with message kinds that can change these fields.
  static ReplayMarks of(const replay::Checkpoint& c) {
    return {c.cursor,     c.seen_cursors,    c.fill_ids,
            c.fill_times, c.history_cursors, c.settled_fill_ids};
  }
  // Moves the copies back, so one set of marks can be restored once.
  void restore(replay::Checkpoint& c) {
    c.cursor = std::move(cursor);
    c.seen_cursors = std::move(seen_cursors);
    c.fill_ids = std::move(fill_ids);
    c.fill_times = std::move(fill_times);
    c.history_cursors = std::move(history_cursors);
    c.settled_fill_ids = std::move(settled_fill_ids);
  }
};

// ---- sheet-history descriptions

const Json& member_or_null(const Json& object, std::string_view key) {
  // A missing key and a non-object both read as null, so lookups can be chained without checks,
  // and an absent value equals an explicit null when two versions are compared. The static null
  // keeps the returned reference valid; a found member is a reference into `object` and lives as
  // long as it does.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string shown(const Json& value) { return util::json::dump(value); }

// Lists all parameters of one asset on one line, in the form "name added · vol a/b/c/d/e/f · edge
// x · size y". A point that is missing keeps its place between the slashes, so positions still
// follow the grid order.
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

// Builds the text of a history row by comparing two versions of the sheet, both objects keyed by
// asset. Without a usable previous version each asset is listed in full, because a difference
// cannot be told. Otherwise removed assets come first, then added assets in full and changed ones
// with a part for each changed value.
std::string description(const Json& current, const Json* previous) {
  if (!current.is_object()) return "Sheet unavailable";
  const bool have_previous = previous != nullptr && previous->is_object();
  std::vector<std::string> lines;
  if (have_previous) {
    // The JSON object iterates in key order, so the same two versions give the same text every
    // time.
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
    // One part per differing point, for example "name 5m vol 0.5→0.6". Equal points add nothing.
    for (const std::string_view label : kGridLabels) {
      const Json& a = member_or_null(old_vol, label);
      const Json& b = member_or_null(new_vol, label);
      if (a != b) {
        lines.push_back(name + " " + std::string(label) + " vol " + shown(a) + "→" + shown(b));
      }
    }
    // Pairs the JSON key with the word shown to the user; `max_size` is shown as size.
    for (const auto& [key, label] :
         {std::pair<std::string_view, std::string_view>{"edge", "edge"}, {"max_size", "size"}}) {
      const Json& a = member_or_null(*before, key);
      const Json& b = member_or_null(now, key);
      if (a != b) {
        lines.push_back(name + " " + std::string(label) + " " + shown(a) + "→" + shown(b));
      }
    }
  }
  // Also the result for two empty sheets, or an empty sheet with no previous version.
  if (lines.empty()) return "No parameter changes";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += " · ";
    out += lines[i];
  }
  return out;
}

}  // namespace

// Tells whether data stamped `as_of` is recent by the server's clock. With the server at 50,000
// ms, stamps from 40,000 (exactly 10,000 behind) to 51,000 (1,000 ahead) pass, while 39,999 and
// 51,001 do not. Without a usable server clock the answer is false, so the local wall clock is not
// used in its place.
bool fresh(std::int64_t as_of, const ExchangeSnapshot& snapshot,
           std::chrono::steady_clock::time_point now) {
  if (!snapshot.server_clock) return false;
  const auto server = snapshot.server_clock->now_at(now);
  if (!server) return false;
  // In 128 bits: neither difference can overflow.
  const __int128 behind = static_cast<__int128>(*server) - as_of;
  return behind < 10'001 && behind >= -1'000;
}

// Recovers the asset from a closes request path: "/market/BTCUSDT/closes?limit=60" gives BTCUSDT.
// The two limits listed are the only ones recognised, so a new chart length needs its suffix added
// here.
std::optional<std::string> closes_asset(std::string_view path) {
  constexpr std::string_view kPrefix = "/market/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  for (const std::string_view suffix : {"/closes?limit=60", "/closes?limit=1440"}) {
    // Prefix and suffix could otherwise share the middle slash. "/market/closes?limit=60" has 23
    // characters while the two parts need 24, so it is refused; without the check the length
    // computed below would wrap around.
    if (path.size() >= kPrefix.size() + suffix.size() && path.ends_with(suffix)) {
      return std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

// Gives the asset with its closing prices and end times, in the order of the message, or nothing
// for another payload kind. It copies, so the message can still be passed to `apply`.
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

// Keeps a pointer to the clock, which must therefore outlive this object. An empty `wall` falls
// back to the system wall clock. The last-message time starts at now, so silence is measured from
// construction on.
ClientProtocol::ClientProtocol(const util::async::Clock& clock, WallClock wall)
    : last_message_at(clock.now()),
      clock_(&clock),
      wall_(wall ? std::move(wall) : WallClock(&sent_timestamp_ms)) {}

ClientProtocol::ClientProtocol() : ClientProtocol(util::async::Clock::steady()) {}

// Adds the custom_rfqs parameter when that feature is on. The parameter has to go before a
// fragment: "/ws?a=1#f" becomes "/ws?a=1&custom_rfqs=v1#f". A base that does not parse is returned
// unchanged.
std::string ClientProtocol::websocket_url(std::string_view base) const {
  auto url = util::url::Url::parse(base);
  if (!url) return std::string(base);
  std::string href = url->href();
  if (!custom_rfqs) return href;
  std::string fragment;
  if (url->fragment()) {
    fragment = "#" + *url->fragment();
    // Relies on the fragment being the last part of the serialised URL, so cutting its length from
    // the end leaves path and query.
    href.erase(href.size() - fragment.size());
  }
  if (!url->query()) {
    href += '?';
  } else if (!url->query()->empty()) {
    // An empty query already ends in a question mark and needs no separator.
    href += '&';
  }
  href += "custom_rfqs=v1";
  return href + fragment;
}

// Must run at the start of a connection, before its first message. The new generation makes every
// marker stored under an earlier one stop matching. Clearing `account_id` and `listed_assets`
// makes private events and publishing fail until a catalog has arrived. The checkpoint and
// `positions_revision` are kept; replay_start reloads the former.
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

// Builds a page request with a fixed page size, escaping the cursor for use in a query. Answers
// are recognised by these paths, as `positions_page` compares whole strings, so a request and its
// comparison must use the same builder.
std::string ClientProtocol::page_path(std::string_view path,
                                      const std::optional<std::string>& cursor) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"limit", "50"}};
  if (cursor) pairs.emplace_back("cursor", *cursor);
  return std::string(path) + "?" + util::url::form_urlencoded(pairs);
}

std::string ClientProtocol::page_path(bool custom_rfqs, std::string_view path,
                                      const std::optional<std::string>& cursor) {
  std::string out = page_path(path, cursor);
  // The flag goes on the two endpoints that can carry custom rows; the sheet history has none.
  if (custom_rfqs && (path == "/positions" || path == "/history")) out += "&custom_rfqs=v1";
  return out;
}

// Ties the pages of one history read together. A path without a cursor is a first page: it records
// its snapshot cursor and restarts the page count. A later page is accepted only with that same
// snapshot cursor, so a page left over from a superseded read is ignored, as is a continuation
// that arrives after the cursors were cleared.
bool ClientProtocol::page_matches(const std::string& snapshot_cursor,
                                  const std::optional<std::string>& path) {
  if (!path || path->find("cursor=") == std::string::npos) {
    page_cursors["/history"] = snapshot_cursor;
    history_pages["/history"] = 0;
  }
  const auto found = page_cursors.find("/history");
  return found != page_cursors.end() && found->second == snapshot_cursor;
}

// Also fails before the first live catalog, when no account is known yet.
util::Status ClientProtocol::match_account(std::string_view account) const {
  if (!account_id || *account_id != account) {
    return util::fail("History account did not match connection");
  }
  return {};
}

// Notes that open positions may differ from what was read. The higher revision makes a batch
// already in progress discard itself at its end. It stops at the maximum instead of wrapping, and
// a planned time is kept, so a burst of fills leads to one read and cannot postpone it again and
// again.
void ClientProtocol::positions_changed(std::uint64_t seconds) {
  if (positions_revision < std::numeric_limits<std::uint64_t>::max()) ++positions_revision;
  if (!positions_due) positions_due = clock_->now() + std::chrono::seconds(seconds);
}

// Drops the current batch and plans a retry with growing delay. The count before this failure sets
// the delay, so successive failures wait 1, 2, 4, 8, 16 and then 30 seconds. Limiting the exponent
// to 5 keeps the shift in range; 32 is then cut to 30.
void ClientProtocol::positions_failed() {
  positions_batch.reset();
  const std::uint32_t before = positions_failures;
  if (positions_failures < std::numeric_limits<std::uint32_t>::max()) ++positions_failures;
  const std::uint64_t delay =
      std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(before, 5), 30);
  positions_due = clock_->now() + std::chrono::seconds(delay);
}

// Starts a positions read when an account is known, a read is due and none is running; otherwise
// returns no path. The caller must send the returned path, since the batch now waits for its
// answer.
std::vector<std::string> ClientProtocol::poll_positions() {
  if (!account_id || positions_batch || !positions_due || clock_->now() < *positions_due) return {};
  std::string path = page_path(custom_rfqs, "/positions", std::nullopt);
  // Cleared now so that a change arriving during the read can plan the next one. The batch also
  // remembers the current revision, against which its last page is checked.
  positions_due.reset();
  PositionsBatch batch;
  batch.path = path;
  batch.revision = positions_revision;
  batch.requested.insert(path);
  positions_batch = std::move(batch);
  return {path};
}

// Forgets outstanding sheet reads; an answer still on its way then matches no request and
// `sheet_snapshot` ignores it.
void ClientProtocol::abandon_sheet_reads() {
  std::erase_if(in_flight,
                [](const auto& entry) { return entry.second.kind == SentKind::get_sheet; });
}

// Counts the page just handled and asks for the next one while the count is below kMaxPages, so a
// chain reads at most that many pages. A first page must have set the count to zero. With no
// cursor it merely counts.
void ClientProtocol::next_page(const std::string& chain, const std::optional<std::string>& cursor,
                               std::vector<std::string>& reads) {
  const std::uint64_t count = ++history_pages[chain];
  if (count < kMaxPages && cursor) reads.push_back(page_path(custom_rfqs, chain, cursor));
}

// ---- encoding

util::Status ClientProtocol::encode_sheet(const SheetRequest& request, bool partial,
                                          std::vector<Asset>& complete, wire::Client& frame) const {
  // Publishing needs to know what the exchange lists; a request that only withdraws assets may go
  // out without a catalog.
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
    // Assets the catalog does not list are left out silently, but withdrawals are kept even then.
    // The request fails only when nothing remains.
    if (asset.withdraw || listed(asset.symbol)) kept.push_back(asset);
  }
  if (kept.empty())
    return util::fail("No quoted assets are listed in the current exchange catalog");

  // `complete` is the whole sheet as it will stand if the exchange accepts: the current rows still
  // listed, with the requested changes merged in. It is needed for a partial frame too, because
  // `sheet_ack` later adopts it as the new state.
  for (const Asset& row : assets) {
    if (listed(row.symbol)) complete.push_back(row);
  }
  merge_assets(complete, kept);

  // A full frame goes out only when the caller did not ask for a partial one and no sheet is live.
  // On a live sheet just the requested changes are sent, even if `partial` is false.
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

// Encodes any request and registers those with an id, so the answer can be matched by id and kind.
// Sheet and cancel requests bring their own id; reads and resume take a fresh one; a heartbeat has
// none and is not tracked.
util::Result<std::string> ClientProtocol::encode_sheet_mode(const Request& request, bool partial) {
  const Instant now = clock_->now();
  std::erase_if(in_flight,
                [&](const auto& entry) { return now - entry.second.sent_at >= kInFlightLifetime; });

  wire::Client frame{wire::Client::Heartbeat{}};
  std::optional<std::uint64_t> id;
  SentKind kind = SentKind::sheet;
  std::vector<Asset> complete;
  if (std::holds_alternative<HeartbeatRequest>(request)) {
    // A heartbeat renews the quotes, so it is held back until the catalog of this connection is
    // known.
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

  // Validated before registration, so a request refused here leaves no entry waiting for an
  // answer.
  if (auto valid = wire::Client::validate(frame); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (id) {
    // Two open requests under one id could not be told apart when the answer comes. For requests
    // other than sheets, `complete` is empty.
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
  // A message with a path is the answer to an HTTP read; one without came over the socket. Only
  // the latter proves the connection alive and moves the server clock.
  const bool live = !message.path.has_value();
  if (live) {
    const Instant now = clock_->now();
    last_message_at = now;
    last_live_message_at = now;
    snapshot.last_live_message = LastLiveMessage{generation, now};
  }
  const bool private_event = std::holds_alternative<wire::Fill>(message.payload) ||
                             std::holds_alternative<wire::Settlement>(message.payload);
  // Fills and settlements are stored per account, so they need the account that the live catalog
  // names. The message has still counted as a sign of life by then.
  if (private_event && !account_id) return util::fail("Private event arrived before catalog");
  if (live) {
    snapshot.server_clock =
        ServerClock::observe(snapshot.server_clock, message.server_ts, clock_->now());
  }

  // The replay fields a message may change before it fails are put back, so that no later save
  // records as applied an event whose rows were discarded with the working copy.
  const bool replay_kind = std::visit(
      [](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        return std::is_same_v<P, wire::Fill> || std::is_same_v<P, wire::Settlement> ||
               std::is_same_v<P, wire::HistoryPage> || std::is_same_v<P, wire::PositionsPage> ||
               std::is_same_v<P, wire::ResumeAck> || std::is_same_v<P, custom::Message> ||
               std::is_same_v<P, wire::Catalog> || std::is_same_v<P, wire::SheetHistoryPage>;
      },
      message.payload);
  std::optional<ReplayMarks> before;
  if (replay_kind) before = ReplayMarks::of(checkpoint);

  // Hands the payload to the handler of its type. Handlers that take ownership get it by move, so
  // nothing after this may read the payload's contents.
  Step step = std::visit(
      [&](auto& payload) -> Step {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, wire::ServerHeartbeat> ||
                      std::is_same_v<P, wire::Unknown>) {
          return Handled{};
        } else if constexpr (std::is_same_v<P, custom::Message>) {
          return custom_message(message.cursor, std::move(payload), snapshot);
        } else if constexpr (std::is_same_v<P, wire::Catalog>) {
          return catalog(payload, live, message.server_ts, snapshot);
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
          return resume_ack(message.id, payload, message.server_ts, snapshot);
        } else if constexpr (std::is_same_v<P, wire::Fill>) {
          return live_fill(message.cursor, std::move(payload), snapshot);
        } else if constexpr (std::is_same_v<P, wire::Settlement>) {
          return live_settlement(message.cursor, payload, snapshot);
        } else if constexpr (std::is_same_v<P, wire::HistoryPage>) {
          return history_page(message.path, payload, snapshot);
        } else {
          // Makes the build fail when a payload type is added to the variant without a branch
          // here.
          static_assert(std::is_same_v<P, wire::PositionsPage>, "every kind is applied");
          return positions_page(message.path, payload, snapshot);
        }
      },
      message.payload);
  if (!step) {
    if (before) before->restore(checkpoint);
    return std::unexpected(std::move(step.error()));
  }
  // A handler reports an incomplete step for repeated, outdated or unmatched input and for an HTTP
  // catalog. Its outcome is still delivered, but the trimming and the notice below are skipped.
  if (step->complete) {
    // Only these kinds change the fill rows, the positions or the terminal's fills; for every
    // other kind the terminal already holds exactly the fills still shown.
    if (replay_kind) retain_terminal_fills(snapshot);
    // The notice is kept as a member, so it is put back on every completed message and outlives a
    // rebuilt snapshot.
    if (history_notice) snapshot.history_notice = history_notice;
  }
  return std::move(step->outcome);
}

// Lets the terminal forget fills that are no longer visible anywhere. Fills of a positions batch
// still being read count as shown: their rows reach the snapshot only with the last page, and
// without this they would be dropped between pages.
void ClientProtocol::retain_terminal_fills(ExchangeSnapshot& snapshot) const {
  std::set<std::uint64_t> shown;
  for (const Fill& row : *snapshot.fills) shown.insert(row.id);
  for (const OpenPosition& position : *snapshot.positions) shown.insert(position.fill.id);
  if (positions_batch) {
    for (const auto& [id, position] : positions_batch->positions) shown.insert(position.fill.id);
  }
  snapshot.maker_terminal.retain(shown);
}

// Folds a custom message into the custom state. Fills and settlements are events: they need a
// cursor, are skipped when it was seen, and make the positions due again. Other custom messages
// pass without a cursor.
ClientProtocol::Step ClientProtocol::custom_message(const std::optional<std::string>& cursor,
                                                    custom::Message message,
                                                    ExchangeSnapshot& snapshot) {
  Handled handled;
  // Copied now because the message is moved into the fold further down; `event` is worked out
  // before that move for the same reason.
  if (const auto* ack = std::get_if<custom::maker::WithdrawAllAck>(&message)) {
    handled.outcome.withdraw_all_ack = *ack;
  }
  if (!custom_rfqs) return util::fail("Undeclared custom message");
  if (!account_id) return util::fail("Custom event arrived before catalog");
  const bool event = std::holds_alternative<custom::Fill>(message) ||
                     std::holds_alternative<custom::Settlement>(message);
  if (event) {
    if (!cursor) return util::fail("Custom event lacked cursor");
    if (checkpoint.seen_cursors.contains(*cursor))
      return Handled{std::move(handled.outcome), false};
    positions_changed(1);
  }
  if (auto folded = snapshot.custom.edit().apply(std::move(message)); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  if (event) {
    // Recorded after the fold has succeeded, so an event that failed is not marked as seen and can
    // be replayed.
    if (auto recorded = applied_cursor(*cursor, snapshot); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return handled;
}

// Rebuilds the asset lists from a catalog. An HTTP catalog stops there; a live one also updates
// the capabilities and starts the replay for its account.
ClientProtocol::Step ClientProtocol::catalog(const wire::Catalog& catalog, bool live,
                                             std::int64_t server_ts, ExchangeSnapshot& snapshot) {
  const auto kept_assets = snapshot.catalog_assets;
  const auto kept_take = snapshot.take_assets;
  // A WebSocket catalog after an HTTP one on the same connection keeps the HTTP catalog's lists.
  const bool keep_previous = live && !account_id && listed_assets;

  if (live) {
    const auto& blocks = catalog.capabilities;
    // Cleared first, so a capability that the new catalog no longer offers does not linger.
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
      // The first valid entry for an asset name wins; later duplicates are skipped, so the lists
      // hold one row per asset.
      if (!wire::AssetName::valid(asset.asset) || !seen.insert(asset.asset).second) continue;
      std::optional<std::string> tick;
      // An unusable tick size leaves the asset listed, just without a tick.
      if (asset.tick_size && positive_decimal(*asset.tick_size)) tick = asset.tick_size;
      take.push_back(lane_b::take::TakeAsset{
          custom::AssetContext{asset.asset, std::string(wire::text_of(source.id)),
                               std::string(wire::text_of(source.settlement))},
          tick});
      list.push_back(assets::AssetInfo{asset.asset, source.quote_currency, tick});
    }
  }
  // The kept list also feeds the ticks, symbols and `listed_assets` below, so all of them agree on
  // the same catalog.
  if (keep_previous) {
    list = kept_assets.value_or(std::vector<assets::AssetInfo>{});
    snapshot.take_assets = kept_take;
  } else {
    snapshot.take_assets.set(std::move(take));
  }

  for (const assets::AssetInfo& asset : list) {
    // Overwrites the ticks this catalog gives and leaves the others, so an asset without one keeps
    // its last known tick.
    if (asset.tick_size) snapshot.price_ticks[asset.symbol] = *asset.tick_size;
  }
  snapshot.catalog_symbols.clear();
  std::set<std::string> listed;
  for (const assets::AssetInfo& asset : list) {
    snapshot.catalog_symbols.push_back(asset.symbol);
    listed.insert(asset.symbol);
  }
  listed_assets = std::move(listed);
  // Needs the new `listed_assets`. Without it, a delisted asset would stay in the sheet state.
  std::erase_if(assets, [&](const Asset& row) { return !listed_assets->contains(row.symbol); });
  snapshot.catalog_assets = std::move(list);
  if (!live) return Handled{{}, false};

  snapshot.catalog_generation = generation;
  // Positions count as loaded for this connection only after `positions_page` has taken in a whole
  // batch.
  snapshot.positions_generation.reset();
  return replay_start(catalog, server_ts, snapshot);
}

// Switches the snapshot to the account's saved state and returns the reads and requests that bring
// it up to date. The order matters: load, install in the snapshot, set the account, then persist.
ClientProtocol::Step ClientProtocol::replay_start(const wire::Catalog& catalog,
                                                  std::int64_t server_ts,
                                                  ExchangeSnapshot& snapshot) {
  // The only step that can fail comes first, so that a refusal changes no replay state.
  auto frame_time = wire::utc(server_ts);
  if (!frame_time) return std::unexpected(std::move(frame_time.error()));

  // Terminal data survives a reconnect to the same account but must not mix with that of another
  // one.
  if (!account_id || *account_id != catalog.account_id) snapshot.maker_terminal.clear();
  snapshot.closes.set({});
  clear_pnl_markers(snapshot);

  saves_blocked = false;
  auto loaded = checkpoints->load(catalog.account_id);
  if (loaded) {
    checkpoint = std::move(*loaded);
  } else {
    // A file that was moved aside may be replaced; one that could not be read stays untouched.
    saves_blocked = loaded.error() != replay::kInvalid;
    history_notice = "Saved history unavailable; loading a fresh stream";
    // After a failed load the stream starts with no cursor. `saves_blocked` makes `persist` report
    // a failure instead of writing.
    checkpoint = replay::Checkpoint{};
  }

  // Saved ticks are the base and the snapshot's ticks win, so assets missing from the catalog
  // still have a tick for older rows.
  std::map<std::string, std::string> ticks = checkpoint.price_ticks;
  for (const auto& [symbol, tick] : snapshot.price_ticks) ticks.insert_or_assign(symbol, tick);
  snapshot.price_ticks = std::move(ticks);
  if (!checkpoint.cursor) {
    snapshot.history_notice =
        "Fills before " + *frame_time + " not loaded; loading available history";
  }
  if (checkpoint.sheet_history.empty()) {
    snapshot.sheet_history_notice =
        "Fresh start · available account history only (up to 200 submissions). Earlier sheets "
        "may not be loaded.";
  }
  snapshot.fill_outcomes.set(checkpoint.fill_outcomes);
  snapshot.fills.set(checkpoint.fills);
  snapshot.positions.set(checkpoint.positions);
  auto& custom_state = snapshot.custom.edit();
  custom_state.records = checkpoint.custom;
  maker_risk::ledger::Ledger ledger = checkpoint.maker_risk;
  // The saved generations belong to an earlier connection and could match the current number by
  // chance, which would pass old data off as confirmed.
  ledger.hour_history_generation.reset();
  ledger.day_history_generation.reset();
  ledger.replay_generation.reset();
  ledger.positions_generation.reset();
  // The flag describes the file, not the ledger, so its value comes from the running snapshot.
  ledger.checkpoint_failed = snapshot.maker_ledger->checkpoint_failed;
  snapshot.maker_ledger.set(std::move(ledger));
  snapshot.history.set(checkpoint.sheet_history);
  // Custom data stays pending until both its history and its positions were read in full on this
  // connection.
  custom_state.reconciliation_pending =
      custom_rfqs && !(custom_history_complete && custom_positions_complete);

  // `persist` copies the snapshot over the checkpoint, so it must come after the saved rows were
  // installed; earlier it would replace them with the rows shown before. Setting the account first
  // gives the save its key.
  account_id = catalog.account_id;
  persist(snapshot);

  Handled handled;
  handled.outcome.reads.push_back(page_path(custom_rfqs, "/history", std::nullopt));
  handled.outcome.reads.push_back(page_path("/sheets/history", std::nullopt));
  // Makes the positions due at once, so the poll that follows can return the first path.
  positions_changed(0);
  for (std::string& path : poll_positions()) handled.outcome.reads.push_back(std::move(path));
  // Without a saved cursor the resume request goes out empty.
  handled.outcome.requests.emplace_back(ResumeRequest{checkpoint.cursor});
  handled.outcome.requests.emplace_back(GetSheetRequest{});
  return handled;
}

// Withdraws the statement that profit history and account data are complete. With neither marker
// set it returns early, so the revisions do not rise without a change.
void ClientProtocol::clear_pnl_markers(ExchangeSnapshot& snapshot) {
  auto& pnl = snapshot.maker_terminal.pnl();
  if (!pnl.history_generation && !pnl.account_generation) return;
  pnl.history_generation.reset();
  pnl.history_as_of_ms.reset();
  pnl.account_generation.reset();
  pnl.raise_revision();
  snapshot.maker_terminal.raise_revision();
}

ClientProtocol::Step ClientProtocol::price_tick(const wire::Tick& tick,
                                                ExchangeSnapshot& snapshot) const {
  std::string source(wire::text_of(tick.source));
  SourcePrice price{std::move(source), tick.price, generation, tick.observed_at};
  const auto stored = snapshot.source_prices.find(tick.asset);
  // The revision rises when source, price or observation time differs, not when the same tick
  // merely repeats under a new connection. The comparison must come before the entry is replaced.
  if (stored == snapshot.source_prices.end() || stored->second.source != price.source ||
      stored->second.observed_at != price.observed_at || stored->second.price != price.price) {
    snapshot.maker_terminal.raise_revision();
  }
  snapshot.source_prices.insert_or_assign(tick.asset, std::move(price));
  // Also updates the displayed price; its time is the local wall clock, not the tick's own time.
  protocol::apply(PriceChange{tick.asset, tick.price}, snapshot, wall_());
  return Handled{};
}

ClientProtocol::Step ClientProtocol::feed_status(const wire::FeedStatus& status,
                                                 ExchangeSnapshot& snapshot) const {
  auto since = wire::utc(status.since);
  // Checked before the old row is removed, so a time that cannot be shown leaves the previous
  // status in place. Afterwards the asset has one row, the new one at the end.
  if (!since) return invalid();
  std::erase_if(snapshot.feed_status, [&](const FeedState& s) { return s.symbol == status.asset; });
  snapshot.feed_status.push_back(
      FeedState{status.asset, status.status, std::move(*since), generation});
  return Handled{};
}

// Leaves the snapshot alone; the converted series travels to the connection task as an effect.
ClientProtocol::Step ClientProtocol::recent_closes(const wire::Closes& series) const {
  auto closes = wire::closes(series);
  if (!closes) return invalid();
  Handled handled;
  handled.outcome.effect = ClosesEffect{series.asset, std::move(*closes)};
  return handled;
}

// Accepts an account snapshot before the catalog, but once the account is known it must match. A
// snapshot older than the last one applied is skipped, while one with the same time is applied
// again.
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
  // Has to follow the change above, which replaces the account and so guarantees that it exists. A
  // snapshot without pots thereby clears the earlier ones.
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
  // An answer with an id must belong to an open sheet read, which is then closed. A snapshot
  // without an id is taken as it is.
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
    // A missing or negative update time is stored as unknown.
    if (record.updated_at && *record.updated_at >= 0) sent_at = record.updated_at;
    snapshot.live_sheet = LiveSheetMetadata{record.version, sent_at};
  }
  // Set by the presence of a sheet, not by the number of its rows: an empty sheet still counts as
  // live, so the next change goes out as an update.
  sheet_live = record.sheet.has_value();
  sheet_known = true;
  Handled handled;
  handled.outcome.sheet_loaded = true;
  assets = std::move(*rows);
  protocol::apply(SheetsChange{assets}, snapshot, wall_());
  return handled;
}

// Handles the answer to a sheet request. The first acceptance turns the rows remembered with the
// request into the current sheet; a refusal changes no rows. The entry is kept, so a further
// answer with this id can be recognised.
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
  // Errors have returned above, so whatever is not an acceptance here means that the sheet did not
  // change.
  const bool unchanged = accepted == nullptr;
  // A further answer gives a status line and an effect but does not adopt the rows again;
  // otherwise a late repeat could put an older sheet over a newer one. A refusal sets the same
  // flag, so an acceptance after it has no effect on the rows either.
  if (sent->second.acked) {
    handled.outcome.effect =
        protocol::apply(SheetAcceptedChange{update_id, unchanged}, snapshot, wall_());
    return Handled{std::move(handled.outcome), false};
  }
  sent->second.acked = true;
  sheet_live = true;
  if (accepted != nullptr) {
    // Local time stands in when the exchange gives no usable update time.
    std::int64_t sent_at = static_cast<std::int64_t>(wall_());
    if (accepted->updated_at && *accepted->updated_at >= 0) sent_at = *accepted->updated_at;
    snapshot.live_sheet = LiveSheetMetadata{accepted->version, sent_at};
  }
  assets = sent->second.assets;
  // An accepted request that leaves no rows ends the live sheet, so the next publication is sent
  // as a full sheet.
  if (assets.empty()) {
    snapshot.live_sheet.reset();
    if (accepted != nullptr) sheet_live = false;
  }
  protocol::apply(SheetsChange{assets}, snapshot, wall_());
  // Reads the first history page again, so that the new submission appears in the list.
  handled.outcome.reads.push_back(page_path("/sheets/history", std::nullopt));
  handled.outcome.effect =
      protocol::apply(SheetAcceptedChange{update_id, unchanged}, snapshot, wall_());
  return handled;
}

// Shared by refused acknowledgements and plain errors. It marks the request as answered and leaves
// the entry in place.
Effect ClientProtocol::refusal(Sent& sent, const wire::ApiError& error, std::uint64_t update_id,
                               ExchangeSnapshot& snapshot) const {
  sent.acked = true;
  const auto kind = wire::ApiError::classify(error.code);
  if (!kind) return NoEffect{};  // no status line for a code this program does not know
  return protocol::apply(SheetRefusedChange{checked_asset(error.asset), update_id, *kind}, snapshot,
                         wall_());
}

// After all sheets are cancelled, `sheet_live` is false and no rows remain, so the next
// publication goes out as a full sheet. An acknowledgement that matches no open cancel request
// changes nothing.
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
  // Errors for reads, resume or unknown ids are taken in without a status line or an effect.
  if (sent == in_flight.end() ||
      (sent->second.kind != SentKind::sheet && sent->second.kind != SentKind::cancel_all)) {
    return handled;
  }
  handled.outcome.effect = refusal(sent->second, error, *id, snapshot);
  return handled;
}

// Merges one page of submitted sheets into the history rows. A row is identified by API key and
// version, so reading a page again replaces rows instead of doubling them.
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
    // Keeps the sheet's parameters beside the row, because the text of the next version is
    // computed from them.
    sheet_params[{item.api_key_id, item.version}] = std::make_shared<const Json>(item.sheet.assets);
    std::erase_if(rows, [&](const History& row) {
      return row.api_key_id == item.api_key_id && row.version == item.version;
    });
    rows.push_back(History{static_cast<std::uint64_t>(item.created_at), item.version, item.key_name,
                           item.api_key_id, std::move(*created_at), "",
                           item.reason.value_or("No reason supplied")});
  }
  // Runs after the whole page is in, since a row needs the version before it, which may come later
  // in the page. It also runs before the cut below, so the oldest row kept can still be compared
  // with the one that is about to go.
  describe_history(snapshot);
  newest_first(rows);
  if (rows.size() > kMaxHistory) rows.resize(kMaxHistory);
  // Drops parameters whose row was cut, which keeps this map no larger than the history.
  std::erase_if(sheet_params, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const History& row) {
      return row.api_key_id == entry.first.first && row.version == entry.first.second;
    });
  });

  Handled handled;
  next_page(chain, page.next_cursor, handled.outcome.reads);
  persist(snapshot);
  return handled;
}

// Recomputes the change text of each row whose parameters are known. Rows restored from the
// checkpoint without parameters keep their saved text. Version 7 is compared with version 6 of the
// same API key, and if 6 is not loaded the row lists the full sheet.
void ClientProtocol::describe_history(ExchangeSnapshot& snapshot) const {
  for (History& row : snapshot.history.edit()) {
    if (!row.api_key_id) continue;
    const auto current = sheet_params.find({*row.api_key_id, row.version});
    if (current == sheet_params.end()) continue;
    const Json* previous = nullptr;
    // Version 0 has no predecessor; subtracting one would wrap around to the largest number.
    if (row.version > 0) {
      const auto before = sheet_params.find({*row.api_key_id, row.version - 1});
      if (before != sheet_params.end()) previous = before->second.get();
    }
    row.changed = description(*current->second, previous);
  }
}

}  // namespace exchange::protocol

namespace exchange::protocol {
namespace {

constexpr std::string_view kCheckpointNotice =
    "Applied events could not be checkpointed; replay will retry from the last saved cursor";
constexpr std::string_view kHistoryUnavailable =
    "Private event history unavailable; quoting continues";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;

// The server's time at the given instant, or nothing while no usable server clock is known.
std::optional<std::int64_t> server_now(const ExchangeSnapshot& snapshot,
                                       std::chrono::steady_clock::time_point now) {
  if (!snapshot.server_clock) return std::nullopt;
  return snapshot.server_clock->now_at(now);
}

// Needs a contract with at least one leg and uses only the first. `>=` becomes above; any other
// operator becomes below.
maker_terminal::Fill terminal_fill(const wire::Fill& fill, std::uint64_t display_id) {
  const wire::Leg& leg = fill.contract.legs.front();
  return maker_terminal::Fill{
      fill.fill_id,
      display_id,
      fill.contract_id,
      fill.role,
      fill.filled_at,
      maker_terminal::Leg{std::string(wire::text_of(leg.source)), leg.asset,
                          leg.op == ">=" ? "above" : "below", leg.strike, leg.T},
      fill.size,
      fill_price(fill.price),
      wire::money(fill.fee)};
}

// The standard fills of a history page's events, each one converted as the capture will.
// Removes the position rows of a fill; true when there was one.
bool drop_positions(std::uint64_t display_id, ExchangeSnapshot& snapshot) {
  // Looks before it edits, so the position list is opened for change only when there is a row to
  // remove.
  const auto held = [&](const OpenPosition& p) { return p.fill.id == display_id; };
  if (std::none_of(snapshot.positions->begin(), snapshot.positions->end(), held)) return false;
  std::erase_if(snapshot.positions.edit(), held);
  return true;
}

// Tests the contract conversion in advance, so a page can be refused before any of it is applied.
// Custom events pass here because they do not go through that conversion.
bool convertible(const wire::HistoryEvent& event) {
  if (const auto* fill = std::get_if<wire::HistoryEvent::Fill>(&event.event)) {
    return wire::contract(fill->payload.contract).has_value();
  }
  if (const auto* settlement = std::get_if<wire::HistoryEvent::Settlement>(&event.event)) {
    return wire::contract(settlement->fill.contract).has_value();
  }
  return true;
}

}  // namespace

// Call this last for an event, when its rows are already in the snapshot: the save then holds
// cursor and rows together. The cursor is copied into the seen set before it is moved.
util::Status ClientProtocol::applied_cursor(std::string cursor, ExchangeSnapshot& snapshot) {
  if (!account_id) return util::fail("Private event arrived before catalog");
  checkpoint.seen_cursors.insert(cursor);
  checkpoint.cursor = std::move(cursor);
  persist(snapshot);
  return {};
}

// Copies the snapshot's rows into the checkpoint and saves it under the account. Call it after the
// snapshot is up to date, since whatever the checkpoint held for these rows is overwritten.
void ClientProtocol::persist(ExchangeSnapshot& snapshot) {
  if (const auto now = server_now(snapshot, clock_->now()))
    snapshot.maker_ledger.edit().prune(*now);
  checkpoint.maker_risk = *snapshot.maker_ledger;
  // The flag tells of saving in this session, so the stored copy does not carry it.
  checkpoint.maker_risk.checkpoint_failed = false;
  checkpoint.price_ticks = snapshot.price_ticks;
  checkpoint.fill_outcomes = *snapshot.fill_outcomes;
  checkpoint.fills = *snapshot.fills;
  checkpoint.positions = *snapshot.positions;
  checkpoint.custom = snapshot.custom->records;
  checkpoint.sheet_history = *snapshot.history;
  if (!account_id) return;
  // A blocked save counts as a failed one, so the user sees the same notice. The flag is written
  // only when it changes.
  const bool saved = !saves_blocked && checkpoints->save(*account_id, checkpoint).has_value();
  if (snapshot.maker_ledger->checkpoint_failed != !saved) {
    snapshot.maker_ledger.edit().checkpoint_failed = !saved;
  }
  if (!saved) snapshot.notice = std::string(kCheckpointNotice);
}

// Enters a fill in the risk ledger and the terminal but not in the visible rows. It is used alone
// for history fills that were applied before, and by apply_fill for new ones. The converted
// contract is returned so that the caller need not convert again.
util::Result<std::pair<std::uint64_t, wire::ContractDisplay>> ClientProtocol::capture_fill(
    const wire::Fill& fill, ExchangeSnapshot& snapshot, bool counts_open) {
  const std::uint64_t display_id = checkpoint.display_id(fill.fill_id);
  auto contract = wire::contract(fill.contract);
  if (!contract) return std::unexpected(std::move(contract.error()));
  maker_terminal::Fill record = terminal_fill(fill, display_id);
  // Without a server clock the fill's own time serves as the present for the ledger.
  std::int64_t now = fill.filled_at;
  if (const auto server = server_now(snapshot, clock_->now())) now = *server;
  auto& ledger = snapshot.maker_ledger.edit();
  if (auto entry = maker_risk::ledger::FillRecord::from_terminal(record)) {
    ledger.record(std::move(*entry), now,
                  counts_open && !checkpoint.settled_fill_ids.contains(fill.fill_id));
  } else {
    // Marks the ledger as incomplete; `refresh_risk_reads` later replaces such a ledger with a
    // fresh one.
    ledger.overflow = true;
  }
  snapshot.maker_terminal.record(std::move(record));
  return std::make_pair(display_id, std::move(*contract));
}

// Applies a fill to ledger, terminal and visible rows and returns its row. Repeating it is
// harmless to the list, since a row with the same display id is replaced.
util::Result<Fill> ClientProtocol::apply_fill(wire::Fill fill, ExchangeSnapshot& snapshot,
                                              bool counts_open) {
  auto captured = capture_fill(fill, snapshot, counts_open);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const std::uint64_t display_id = captured->first;
  protocol::apply(FillChange{std::move(captured->second), display_id, fill.size,
                             fill_price(fill.price), wire::money(fill.fee), fill.role},
                  snapshot, wall_());
  checkpoint.fill_ids.insert_or_assign(fill.fill_id, display_id);
  checkpoint.fill_times.insert_or_assign(display_id, fill.filled_at);

  auto& rows = snapshot.fills.edit();
  const auto time_of = [&](const Fill& row) {
    const auto found = checkpoint.fill_times.find(row.id);
    // A row without a known time counts as time 0 and so sorts to the end.
    return found == checkpoint.fill_times.end() ? std::int64_t{0} : found->second;
  };
  // The change put the row at the front, but fills from history and positions can be old, so the
  // list is sorted again by fill time, newest first.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Fill& a, const Fill& b) { return time_of(a) > time_of(b); });
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const Fill& r) { return r.id == display_id; });
  if (row == rows.end()) return util::fail("Fill could not be applied");
  // Copied before the cut: the fill of an old position may fall outside the visible rows, yet
  // `positions_page` still needs its row.
  Fill stored = *row;
  if (rows.size() > ExchangeSnapshot::kMaxFills) rows.resize(ExchangeSnapshot::kMaxFills);
  std::set<std::uint64_t> shown;
  for (const Fill& r : rows) shown.insert(r.id);
  // Outcomes are kept only for rows still shown. The check comes first so that the map is opened
  // for change only when something has to go.
  if (std::any_of(snapshot.fill_outcomes->begin(), snapshot.fill_outcomes->end(),
                  [&](const auto& entry) { return !shown.contains(entry.first); })) {
    std::erase_if(snapshot.fill_outcomes.edit(),
                  [&](const auto& entry) { return !shown.contains(entry.first); });
  }
  return stored;
}

// Books the cash of a settlement in the ledger and the terminal under the asset of the first leg.
// A contract without legs names no asset and is left out.
void ClientProtocol::capture_pnl_settlement(const wire::Settlement& settlement,
                                            ExchangeSnapshot& snapshot) const {
  if (settlement.contract.legs.empty()) return;
  maker_terminal::pnl::CashSettlement cash{
      settlement.fill_id,     settlement.contract.legs.front().asset,
      settlement.contract_id, settlement.role,
      settlement.size,        settlement.settled_at,
      settlement.payout,      settlement.fee_refund};
  snapshot.maker_ledger.edit().settle(cash);
  snapshot.maker_terminal.pnl_settlement(std::move(cash));
}

// Plans a new positions read in one second, which gathers fills and settlements that arrive close
// together.
void ClientProtocol::positions_stale(ExchangeSnapshot& snapshot) {
  snapshot.maker_terminal.positions_changed();
  positions_changed(1);
}

ClientProtocol::Step ClientProtocol::live_fill(const std::optional<std::string>& cursor,
                                               wire::Fill fill, ExchangeSnapshot& snapshot) {
  if (!cursor) return util::fail("Fill lacked an event cursor");
  // A replay can deliver an event again; a known cursor means that its rows are already stored.
  if (checkpoint.seen_cursors.contains(*cursor)) return Handled{};
  if (auto applied = apply_fill(std::move(fill), snapshot, true); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  positions_stale(snapshot);
  // The cursor comes last, so a fill that could not be applied is not recorded as seen.
  if (auto recorded = applied_cursor(*cursor, snapshot); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return Handled{};
}

ClientProtocol::Step ClientProtocol::live_settlement(const std::optional<std::string>& cursor,
                                                     const wire::Settlement& settlement,
                                                     ExchangeSnapshot& snapshot) {
  // Comes before the cursor check, so the cash is also booked for a repeated event, as it is in
  // `history_page`.
  capture_pnl_settlement(settlement, snapshot);
  if (!cursor) return util::fail("Settlement lacked an event cursor");
  if (checkpoint.seen_cursors.contains(*cursor)) return Handled{};
  // Remembered so that neither a later fill capture nor a positions page brings the fill back as
  // open.
  checkpoint.settled_fill_ids.insert(settlement.fill_id);
  if (snapshot.maker_ledger->open.contains(settlement.fill_id)) {
    snapshot.maker_ledger.edit().open.erase(settlement.fill_id);
  }
  // A settlement can arrive for a fill that was not loaded; then there is no row to close or to
  // mark with an outcome.
  if (const auto known = checkpoint.fill_ids.find(settlement.fill_id);
      known != checkpoint.fill_ids.end()) {
    if (drop_positions(known->second, snapshot)) snapshot.maker_terminal.raise_revision();
    snapshot.fill_outcomes.edit().insert_or_assign(known->second, settlement.outcome);
  }
  snapshot.notice = "Fill " + settlement.fill_id + " settled (" + settlement.outcome + ")";
  positions_stale(snapshot);
  if (auto recorded = applied_cursor(*cursor, snapshot); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return Handled{};
}

// Applies one page of private events, standard and custom. New events change rows and ledger;
// known standard ones are only captured again. After the events it either marks the history
// complete or asks for the next page, then saves once.
ClientProtocol::Step ClientProtocol::history_page(const std::optional<std::string>& path,
                                                  const wire::HistoryPage& page,
                                                  ExchangeSnapshot& snapshot) {
  if (auto matched = match_account(page.account_id); !matched) {
    return std::unexpected(std::move(matched.error()));
  }
  if (!page_matches(page.snapshot_cursor, path)) return Handled{};
  // One event that cannot be shown must not end every connection that re-reads this page: the
  // page is refused whole, nothing of it is applied and no completeness marker is set.
  if (!std::all_of(page.events.begin(), page.events.end(), convertible)) {
    history_notice = std::string(kHistoryUnavailable);
    return Handled{};
  }

  const Instant instant = clock_->now();
  const bool is_fresh = fresh(page.as_of, snapshot, instant);
  std::optional<std::int64_t> oldest;
  for (const wire::HistoryEvent& event : page.events) {
    const std::int64_t at = std::visit([](const auto& e) { return e.occurred_at; }, event.event);
    oldest = oldest ? std::min(*oldest, at) : at;
  }
  if (const auto now = server_now(snapshot, instant); now && is_fresh) {
    auto& ledger = snapshot.maker_ledger.edit();
    // In 128 bits: `now` minus an hour or a day cannot overflow there.
    const auto reaches = [&](std::int64_t span) {
      // With now at 10,000,000 ms, a page whose oldest event is at 6,400,000 or earlier reaches
      // back the full hour of 3,600,000 ms. An empty page has no oldest event and reaches nothing.
      return oldest && static_cast<__int128>(*oldest) <= static_cast<__int128>(*now) - span;
    };
    if (reaches(kHourMs)) ledger.hour_history_generation = generation;
    // Without a further page the whole available history has been read, which covers the day
    // whatever its oldest event is.
    if (!page.next_cursor || reaches(kDayMs)) ledger.day_history_generation = generation;
  }

  for (const wire::HistoryEvent& event : page.events) {
    if (const auto* fill = std::get_if<wire::HistoryEvent::CustomFill>(&event.event)) {
      if (!custom_rfqs) return util::fail("Undeclared custom history");
      // The insertion reports whether the cursor is new, so test and record are one step. History
      // keeps its own cursor set, apart from the live events' `seen_cursors`.
      if (checkpoint.history_cursors.insert(fill->cursor).second) {
        if (auto applied = snapshot.custom.edit().apply(custom::Message(fill->payload)); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
      }
    } else if (const auto* settled =
                   std::get_if<wire::HistoryEvent::CustomSettlement>(&event.event)) {
      if (!custom_rfqs) return util::fail("Undeclared custom history");
      if (!custom::matching_settlement(settled->fill, settled->payload)) {
        return util::fail("Mismatched custom settlement history");
      }
      if (checkpoint.history_cursors.insert(settled->cursor).second) {
        auto& state = snapshot.custom.edit();
        // The fill goes in before its settlement, as the event carries both.
        if (auto applied = state.apply(custom::Message(settled->fill)); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
        if (auto applied = state.apply(custom::Message(settled->payload)); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
      }
    } else if (const auto* fill = std::get_if<wire::HistoryEvent::Fill>(&event.event)) {
      if (checkpoint.history_cursors.insert(fill->cursor).second) {
        if (auto applied = apply_fill(fill->payload, snapshot, true); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
      } else if (!capture_fill(fill->payload, snapshot, true)) {
        snapshot.maker_ledger.edit().overflow = true;
      }
    } else {
      const auto& settlement = std::get<wire::HistoryEvent::Settlement>(event.event);
      const std::string& fill_id = settlement.fill.fill_id;
      if (checkpoint.history_cursors.insert(settlement.cursor).second) {
        // Passed as not open, because the same event already brings its settlement.
        if (auto applied = apply_fill(settlement.fill, snapshot, false); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
        const auto known = checkpoint.fill_ids.find(fill_id);
        if (known != checkpoint.fill_ids.end()) {
          snapshot.fill_outcomes.edit().insert_or_assign(known->second, settlement.payload.outcome);
        }
        checkpoint.settled_fill_ids.insert(fill_id);
        if (known != checkpoint.fill_ids.end()) drop_positions(known->second, snapshot);
      } else if (!capture_fill(settlement.fill, snapshot, false)) {
        snapshot.maker_ledger.edit().overflow = true;
      }
      // Runs for new and known settlements alike, after the fill itself has been captured.
      capture_pnl_settlement(settlement.payload, snapshot);
      if (snapshot.maker_ledger->open.contains(fill_id)) {
        snapshot.maker_ledger.edit().open.erase(fill_id);
      }
    }
  }

  Handled handled;
  if (!page.next_cursor) {
    auto& pnl = snapshot.maker_terminal.pnl();
    // Raised only when generation or time differs, so reading the same last page again causes no
    // redraw.
    if (pnl.history_generation != generation || pnl.history_as_of_ms != page.as_of) {
      pnl.history_generation = generation;
      pnl.history_as_of_ms = page.as_of;
      pnl.raise_revision();
      snapshot.maker_terminal.raise_revision();
    }
    // On the last page the hour is covered too, even if the events do not reach back that far.
    // This still needs a fresh page.
    if (is_fresh) snapshot.maker_ledger.edit().hour_history_generation = generation;
    if (custom_rfqs) {
      custom_history_complete = true;
      snapshot.custom.edit().reconciliation_pending = !custom_positions_complete;
    } else {
      next_page("/history", std::nullopt, handled.outcome.reads);
    }
  } else if (custom_rfqs) {
    std::string next = page_path(true, "/history", page.next_cursor);
    // Custom history has no page limit, so a cursor that comes round again is what stops an
    // endless chain. These keys are cleared by a new connection, an expired cursor or
    // `refresh_risk_reads`.
    const std::string key = "custom-history:" + next;
    if (history_pages.contains(key)) return util::fail("Repeated history cursor");
    history_pages.emplace(key, 1);
    handled.outcome.reads.push_back(std::move(next));
  } else {
    next_page("/history", page.next_cursor, handled.outcome.reads);
  }
  persist(snapshot);
  return handled;
}

// Collects the pages of a positions read in a batch and puts them into the snapshot together once
// the last page is in. Until then the old positions stay visible. A failed batch is dropped and
// retried after a delay.
ClientProtocol::Step ClientProtocol::positions_page(const std::optional<std::string>& path,
                                                    const wire::PositionsPage& page,
                                                    ExchangeSnapshot& snapshot) {
  if (!positions_batch) return Handled{};
  // Taken out of the member, so that the failure paths leave no batch behind; an early return that
  // continues the read must put it back.
  PositionsBatch batch = std::move(*positions_batch);
  positions_batch.reset();
  // Only the path asked for last is accepted. Another page is ignored and the batch goes on
  // waiting.
  if (!path || *path != batch.path) {
    positions_batch = std::move(batch);
    return Handled{};
  }
  const Instant instant = clock_->now();
  // One page that is not fresh marks the whole batch, since its rows are installed together.
  if (!fresh(page.as_of, snapshot, instant)) batch.fresh = false;
  // A snapshot cursor that changes between pages means that they describe different moments and
  // cannot be combined.
  if (!match_account(page.account_id) ||
      (batch.snapshot_cursor && *batch.snapshot_cursor != page.snapshot_cursor)) {
    positions_failed();
    return Handled{};
  }
  if (!batch.snapshot_cursor) batch.snapshot_cursor = page.snapshot_cursor;

  for (const wire::PositionRow& row : page.positions) {
    if (const auto* standard = std::get_if<wire::Position>(&row.row)) {
      // The fill is also applied to the visible rows, so a position can bring in a fill that
      // history has not delivered yet.
      auto applied = apply_fill(standard->fill, snapshot, true);
      if (!applied) {
        positions_failed();
        return Handled{};
      }
      batch.positions.insert_or_assign(
          standard->fill.fill_id, OpenPosition{std::move(*applied), wire::money(standard->locked)});
    } else {
      const auto& position = std::get<custom::Position>(row.row);
      if (!custom_rfqs) return util::fail("Undeclared custom position");
      if (auto applied = snapshot.custom.edit().apply(custom::Message(position.fill)); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      batch.custom_positions.insert_or_assign(position.fill.fill_id, position);
    }
  }

  Handled handled;
  if (page.next_cursor) {
    std::string next = page_path(custom_rfqs, "/positions", page.next_cursor);
    // A path already requested in this batch would make the chain run in circles.
    if (batch.requested.contains(next)) {
      positions_failed();
      return Handled{};
    }
    batch.requested.insert(next);
    batch.path = next;
    positions_batch = std::move(batch);
    handled.outcome.reads.push_back(std::move(next));
    return handled;
  }
  // A fill or settlement came in while the pages were read, so they may already be out of date.
  // The batch is not installed and a new read follows in a second.
  if (positions_revision != batch.revision) {
    positions_due = instant + std::chrono::seconds(1);
    return handled;
  }

  auto& ledger = snapshot.maker_ledger.edit();
  // Rows that are not fresh are still shown, but the ledger does not count them as confirmed by
  // this connection.
  ledger.positions_generation =
      batch.fresh ? std::optional<std::uint64_t>(generation) : std::nullopt;
  std::set<std::string> open;
  std::vector<OpenPosition> rows;
  for (auto& [fill_id, position] : batch.positions) {
    // A settlement seen on the stream outranks a positions page that may have been made before it.
    if (checkpoint.settled_fill_ids.contains(fill_id)) continue;
    open.insert(fill_id);
    rows.push_back(std::move(position));
  }
  ledger.open = std::move(open);
  const auto pairs = [](const std::vector<OpenPosition>& list) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const OpenPosition& p : list) out.emplace_back(p.fill.id, p.locked);
    return out;
  };
  // Compares display id and locked amount, before the new rows replace the old ones, so an
  // unchanged list does not raise the revision.
  if (pairs(rows) != pairs(*snapshot.positions)) snapshot.maker_terminal.raise_revision();
  snapshot.positions.set(std::move(rows));
  auto& custom_state = snapshot.custom.edit();
  // The same rule for custom positions: one whose settlement is recorded is not open.
  std::erase_if(batch.custom_positions, [&](const auto& entry) {
    return custom_state.records.settlements.contains(entry.first);
  });
  custom_state.records.positions = std::move(batch.custom_positions);
  custom_positions_complete = true;
  snapshot.positions_generation = generation;
  snapshot.maker_terminal.positions_loaded();
  custom_state.reconciliation_pending = custom_rfqs && !custom_history_complete;
  positions_due.reset();
  // A complete read ends the series of failures, so the next failure waits one second again.
  positions_failures = 0;
  persist(snapshot);
  return handled;
}

// Handles the answer to a resume request. Ready confirms the stream for this generation, a lost
// cursor restarts it, and another error leaves the saved progress as it is.
ClientProtocol::Step ClientProtocol::resume_ack(const std::optional<std::uint64_t>& id,
                                                const wire::ResumeAck& ack, std::int64_t server_ts,
                                                ExchangeSnapshot& snapshot) {
  const auto sent = id ? in_flight.find(*id) : in_flight.end();
  if (sent == in_flight.end() || sent->second.kind != SentKind::resume) return Handled{{}, false};
  in_flight.erase(sent);

  Handled handled;
  if (const auto* ready = std::get_if<wire::ResumeAck::Ready>(&ack.status)) {
    auto& pnl = snapshot.maker_terminal.pnl();
    if (pnl.account_generation != generation) {
      pnl.account_generation = generation;
      pnl.raise_revision();
      snapshot.maker_terminal.raise_revision();
    }
    snapshot.maker_ledger.edit().replay_generation = generation;
    // A cursor that was seen but is not the current one lies in the past; adopting it would move
    // the saved resume point backwards.
    if (!checkpoint.seen_cursors.contains(ready->cursor) || checkpoint.cursor == ready->cursor) {
      checkpoint.cursor = ready->cursor;
      checkpoint.seen_cursors.insert(ready->cursor);
      persist(snapshot);
    }
    return handled;
  }
  const wire::ApiError& error = std::get<wire::ResumeAck::Error>(ack.status).error;
  // The saved cursor can no longer be resumed, so events may be missing. The markers that claim
  // completeness are withdrawn, the stream is resumed without a cursor, and history and positions
  // are read again from their first page.
  if (error.code == "conflict" &&
      (error.rule == "cursor_expired" || error.rule == "invalid_cursor")) {
    auto frame_time = wire::utc(server_ts);
    if (!frame_time) return std::unexpected(std::move(frame_time.error()));
    clear_pnl_markers(snapshot);
    auto& ledger = snapshot.maker_ledger.edit();
    ledger.replay_generation.reset();
    ledger.hour_history_generation.reset();
    ledger.day_history_generation.reset();
    history_notice = "Fills before " + *frame_time + " not loaded";
    snapshot.history_notice = history_notice;
    handled.outcome.requests.emplace_back(ResumeRequest{});
    // Forgets the page chains, so that pages of the earlier read are not taken for continuations
    // of the new one.
    page_cursors.clear();
    history_pages.clear();
    positions_changed(0);
    handled.outcome.reads = poll_positions();
    handled.outcome.reads.push_back(page_path(custom_rfqs, "/history", std::nullopt));
    handled.outcome.reads.push_back(page_path("/sheets/history", std::nullopt));
    return handled;
  }
  snapshot.notice = "Trade updates need an exchange status check; saved progress is kept";
  snapshot.history_notice = "Private event history unavailable; quoting continues";
  return handled;
}

// Returns the reads that renew the data behind the risk figures: positions, history and the closes
// of each symbol. Without an account there is nothing to read.
std::vector<std::string> ClientProtocol::refresh_risk_reads(ExchangeSnapshot& snapshot) {
  if (!account_id) return {};
  if (snapshot.maker_ledger->overflow || !snapshot.maker_ledger->valid()) {
    maker_risk::ledger::Ledger& ledger = snapshot.maker_ledger.edit();
    // The fresh ledger would lose the save status, which concerns the file and not the ledger's
    // content, so it is carried over.
    const bool failed = ledger.checkpoint_failed;
    ledger = ledger.fresh();
    ledger.checkpoint_failed = failed;
    persist(snapshot);
  }
  if (snapshot.maker_ledger->day_history_generation) {
    // The day's history has to be confirmed again by the read that starts here.
    snapshot.maker_ledger.edit().day_history_generation.reset();
  }
  // Late pages of an earlier history read now find no cursor, and the check for repeated cursors
  // starts anew.
  page_cursors.erase("/history");
  std::erase_if(history_pages, [](const auto& entry) {
    return entry.first == "/history" || entry.first.starts_with("custom-history:");
  });
  // The poll yields nothing while a batch is running, but the raised revision makes that batch
  // discard itself and read again.
  positions_changed(0);
  std::vector<std::string> reads = poll_positions();
  reads.push_back(page_path(custom_rfqs, "/history", std::nullopt));
  for (const std::string& symbol : snapshot.symbols()) {
    // Must keep the form that `closes_asset` recognises, because the asset is recovered from the
    // path.
    reads.push_back("/market/" + symbol + "/closes?limit=60");
  }
  return reads;
}

}  // namespace exchange::protocol
