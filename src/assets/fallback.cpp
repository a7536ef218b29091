/*
 * Turns a JSON text compiled into the program into a list of assets. The first call to fallback()
 * parses it and keeps the result for the life of the process; default_quotes() filters that same
 * list, so the two agree in content and order.
 */
#include "assets/fallback.hpp"

#include <nlohmann/json.hpp>

#include "util/json/parse.hpp"

namespace assets {
namespace {

// "defaultWatch" is carried in the text and read by nothing.
constexpr std::string_view kFallbackCatalog = R"([
  {"symbol": "BTCUSDT", "quoteCurrency": "USDT", "tickSize": "0.01", "defaultQuote": true,
   "defaultWatch": true}
])";

std::vector<FallbackAsset> parse() {
  // Fixed text: the parse cannot fail.
  const nlohmann::json entries = util::json::parse_strict(kFallbackCatalog).value();
  std::vector<FallbackAsset> out;
  for (const auto& entry : entries) {
    FallbackAsset item;
    item.asset.symbol = entry.at("symbol").get<std::string>();
    item.asset.quote_currency = entry.at("quoteCurrency").get<std::string>();
    const auto tick = entry.find("tickSize");
    // A missing or non-string tick size leaves the field empty, whereas the other members go
    // through at(), which throws when the key is absent.
    if (tick != entry.end() && tick->is_string()) item.asset.tick_size = tick->get<std::string>();
    item.default_quote = entry.at("defaultQuote").get<bool>();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

const std::vector<FallbackAsset>& fallback() {
  static const std::vector<FallbackAsset> catalog = parse();
  return catalog;
}

std::vector<std::string> default_quotes() {
  std::vector<std::string> out;
  for (const auto& entry : fallback()) {
    if (entry.default_quote) out.push_back(entry.asset.symbol);
  }
  return out;
}

}  // namespace assets
