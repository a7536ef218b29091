#pragma once

// The exchange's catalog as this program uses it: the protocol version, the account it was served
// to, the price sources with their assets, and the two capability blocks kept as raw JSON for the
// protocol state to check and read. Every other member of the catalog is ignored.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exchange/protocol/wire/enums.hpp"
#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

struct CatalogCapabilities {
  std::optional<nlohmann::json> maker_risk;   // none when absent or null; any other value kept
  std::optional<nlohmann::json> custom_rfqs;  // likewise

  bool operator==(const CatalogCapabilities&) const = default;
};

struct CatalogAsset {
  std::string asset;                     // taken as it comes
  std::optional<std::string> tick_size;  // exact decimal text, taken as it comes

  bool operator==(const CatalogAsset&) const = default;
};

struct CatalogSource {
  std::string quote_currency;  // "" when absent
  Source id = Source::binance_spot;
  SettlementRule settlement = SettlementRule::spot_1m_candle_close_ending_at_T;
  std::vector<CatalogAsset> assets;  // empty when absent

  bool operator==(const CatalogSource&) const = default;
};

// Payload of "catalog" and the body of "/catalog".
struct Catalog {
  CatalogCapabilities capabilities;  // both blocks none when absent; null refused
  std::vector<CatalogSource> sources;
  std::string protocol_version;  // the dispatcher accepts only "1"
  std::string account_id;        // "public" for an anonymous caller; never empty

  bool operator==(const Catalog&) const = default;
};

const util::json::Record<CatalogCapabilities>& json_record(util::json::Tag<CatalogCapabilities>);
const util::json::Record<CatalogAsset>& json_record(util::json::Tag<CatalogAsset>);
const util::json::Record<CatalogSource>& json_record(util::json::Tag<CatalogSource>);
const util::json::Record<Catalog>& json_record(util::json::Tag<Catalog>);

}  // namespace exchange::protocol::wire
