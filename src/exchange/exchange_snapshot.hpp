#pragma once

// Everything the application knows about the exchange, published by the connection task on a
// latest-value channel and read as a whole copy by every other part of the program. The fields
// are in declaration order, which is also the order of the JSON form (`write`), less the fields
// that are never sent.
//
// Copies are cheap where it matters: the large members (close series, offered assets, the custom
// market, the fill ledger, positions, sheet statuses, fill outcomes, sheet history, fills, and
// the maker terminal's fills and P&L entries) are shared immutable values that a copy only points
// at and a change copies first, so a copy behaves as a deep copy.
//
// The maker terminal's data and the fill ledger are not sent; the risk monitor's view is, right
// after "custom".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_info.hpp"
#include "charts/close.hpp"
#include "exchange/connection_state.hpp"
#include "exchange/credential_error.hpp"
#include "exchange/custom/state.hpp"
#include "exchange/fill.hpp"
#include "exchange/history.hpp"
#include "exchange/server_clock.hpp"
#include "exchange/snapshot_rows.hpp"
#include "exchange/ticker/ticker_reference.hpp"
#include "exchange_maker_risk/capability.hpp"
#include "lane_b/take/take_asset.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "maker_risk/monitor/view.hpp"
#include "profile/account_profile_record.hpp"
#include "maker_terminal/metadata.hpp"
#include "util/shared_value.hpp"

namespace util::json {
class Writer;
}  // namespace util::json

namespace exchange {

// The latest source price of one asset, from its price ticks; not sent.
struct SourcePrice {
  std::string source;  // the source's name, "binance-spot"
  std::string price;   // decimal text
  std::uint64_t generation = 0;
  std::int64_t observed_at = 0;  // Unix ms

  bool operator==(const SourcePrice&) const = default;
};

// The connection generation and monotonic instant of the last message of a connection.
struct LastLiveMessage {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point at{};

  bool operator==(const LastLiveMessage&) const = default;
};

struct ExchangeSnapshot {
  // The most sheet status lines and fill rows kept, newest first.
  static constexpr std::size_t kMaxSheetStatus = 40;
  static constexpr std::size_t kMaxFills = 200;

  std::map<std::string, SheetWithdrawalStatus> sheet_withdrawals;
  maker_terminal::Metadata maker_terminal;  // not sent; its large maps are shared by copies
  std::map<std::string, SourcePrice, std::less<>> source_prices;                // not sent
  util::SharedValue<std::map<std::string, std::vector<charts::Close>>> closes;  // not sent
  util::SharedValue<std::vector<lane_b::take::TakeAsset>> take_assets;          // not sent
  util::SharedValue<custom::State> custom;
  // Not sent. Its `checkpoint_failed` is true while the last save of the replay checkpoint failed.
  util::SharedValue<maker_risk::ledger::Ledger> maker_ledger;
  maker_risk::monitor::View maker_risk = first_maker_risk();
  std::optional<exchange_maker_risk::Capability> exchange_maker_risk_capability;
  std::vector<std::string> catalog_symbols;  // not sent
  std::optional<std::vector<assets::AssetInfo>> catalog_assets;
  std::vector<FeedState> feed_status;
  util::SharedValue<std::vector<OpenPosition>> positions;
  std::optional<std::string> history_notice;
  ConnectionState connection = ConnectionState::stopped;
  std::optional<bool> connection_healthy;  // the key is left out when absent
  std::optional<CredentialError> credential_error;
  bool manual_reconnect = false;
  bool stop_retryable = false;
  std::optional<std::string> notice;
  util::SharedValue<std::vector<SheetStatus>> sheet_status;  // newest first, at most 40
  std::vector<RealizedVol> realized_vol;
  std::map<std::string, std::string> price_ticks;
  std::map<std::string, ticker::TickerReference> ticker_references;
  std::vector<Price> prices;
  std::map<std::string, std::uint64_t> price_updated_at;
  util::SharedValue<std::map<std::uint64_t, std::string>> fill_outcomes;  // by display id
  std::optional<LiveSheetMetadata> live_sheet;
  std::optional<std::string> device_key_id;
  std::optional<std::string> sheet_history_notice;
  std::vector<Sheet> sheets;
  util::SharedValue<std::vector<History>> history;  // newest first
  util::SharedValue<std::vector<History>> confirmed_sheet_history;
  util::SharedValue<std::vector<Fill>> fills;  // newest first, at most 200
  std::optional<Account> account;
  std::optional<profile::AccountProfile> account_profile;  // not sent

  // Never sent.
  std::optional<ServerClock> server_clock;
  // The liveness reading: absent while no socket is open.
  std::optional<LastLiveMessage> last_live_message;
  // The exchange's key listing confirmed `device_key_id` on the current connection; false while
  // no socket is open.
  bool key_confirmed = false;
  std::uint64_t catalog_generation = 0;
  std::optional<std::uint64_t> positions_generation;

  // The risk view before any evaluation: disabled and unavailable, with an empty label.
  static maker_risk::monitor::View first_maker_risk();

  // The symbols of `catalog_assets` in catalog order; empty before the first catalog.
  std::vector<std::string> symbols() const;
  // True when an entry of `catalog_assets` has exactly this symbol (bytes compared).
  bool is_listed(std::string_view symbol) const;

  // The JSON form: one compact object, keys in declaration order of the sent fields.
  void write(util::json::Writer& w) const;
  std::string to_text() const;

  bool operator==(const ExchangeSnapshot&) const = default;
};

// Fills in the live sheet's missing version from the sheet history: the largest version among the
// rows of this device's key (`device_key_id`). Changes nothing without a live sheet, when its
// version is known, or without a device key id; `sent_at` is never changed.
void resolve_live_sheet_version(ExchangeSnapshot& snapshot);

}  // namespace exchange
