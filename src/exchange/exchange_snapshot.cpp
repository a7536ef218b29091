/*
 * Writes the snapshot as JSON and answers questions about the asset catalog. Serialization runs
 * from `to_text` through `write` to a helper that picks the codec by member type. Filling in the
 * live sheet's version is a separate step that changes the snapshot, so it has to run before
 * writing for the version to appear in the text.
 */
#include "exchange/exchange_snapshot.hpp"

#include <algorithm>

#include "util/json/json.hpp"

namespace exchange {
namespace {

// `T` is deduced from the argument, so callers dereference shared members to select the codec of
// the value inside.
template <typename T>
void member(util::json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  util::json::Codec<T>::write(value, w);
}

}  // namespace

maker_risk::monitor::View ExchangeSnapshot::first_maker_risk() {
  maker_risk::monitor::View view;
  view.label.clear();
  view.available = false;
  return view;
}

std::vector<std::string> ExchangeSnapshot::symbols() const {
  std::vector<std::string> out;
  // A catalog not yet received and an empty one give the same result here.
  if (!catalog_assets) return out;
  out.reserve(catalog_assets->size());
  for (const auto& asset : *catalog_assets) out.push_back(asset.symbol);
  return out;
}

bool ExchangeSnapshot::is_listed(std::string_view symbol) const {
  // The first operand guards the dereferences after it: without a catalog no symbol is listed.
  return catalog_assets &&
         std::any_of(catalog_assets->begin(), catalog_assets->end(),
                     [&](const assets::AssetInfo& asset) { return asset.symbol == symbol; });
}

void ExchangeSnapshot::write(util::json::Writer& w) const {
  w.begin_object();
  member(w, "sheetWithdrawals", sheet_withdrawals);
  member(w, "custom", *custom);
  member(w, "makerRisk", maker_risk);
  member(w, "exchangeMakerRiskCapability", exchange_maker_risk_capability);
  member(w, "catalogAssets", catalog_assets);
  member(w, "feedStatus", feed_status);
  member(w, "positions", *positions);
  member(w, "historyNotice", history_notice);
  member(w, "connection", connection);
  // When the reading is absent the key is left out; the other optional members are passed to their
  // codecs and keep their keys.
  if (connection_healthy) member(w, "connectionHealthy", *connection_healthy);
  member(w, "credentialError", credential_error);
  member(w, "manualReconnect", manual_reconnect);
  member(w, "stopRetryable", stop_retryable);
  member(w, "notice", notice);
  member(w, "sheetStatus", *sheet_status);
  member(w, "realizedVol", realized_vol);
  member(w, "priceTicks", price_ticks);
  member(w, "tickerReferences", ticker_references);
  member(w, "prices", prices);
  member(w, "priceUpdatedAt", price_updated_at);
  // Written by hand because the map has integer keys: display id 7 becomes the member name "7".
  w.key("fillOutcomes");
  w.begin_object();
  for (const auto& [id, outcome] : *fill_outcomes) {  // numeric order
    w.key(std::to_string(id));
    w.string(outcome);
  }
  w.end_object();
  member(w, "liveSheet", live_sheet);
  member(w, "deviceKeyId", device_key_id);
  member(w, "sheetHistoryNotice", sheet_history_notice);
  member(w, "sheets", sheets);
  member(w, "history", *history);
  member(w, "confirmedSheetHistory", *confirmed_sheet_history);
  member(w, "fills", *fills);
  member(w, "account", account);
  w.end_object();
}

void resolve_live_sheet_version(ExchangeSnapshot& snapshot) {
  // A known version is never overwritten, so calling this again after a success changes nothing.
  if (!snapshot.live_sheet || snapshot.live_sheet->version || !snapshot.device_key_id) return;
  for (const History& row : *snapshot.history) {
    if (row.api_key_id != snapshot.device_key_id) continue;
    auto& version = snapshot.live_sheet->version;
    // Starts from 0 while the version is absent: matching rows 3, 7 and 5 give 7. Without a
    // matching row this is not reached and the version stays absent.
    version = std::max(version.value_or(0), row.version);
  }
}

std::string ExchangeSnapshot::to_text() const {
  util::json::TextWriter w;
  write(w);
  return w.take();
}

}  // namespace exchange
