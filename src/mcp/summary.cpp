/*
 * Turns a tool call's arguments and its answer into one short piece of console text. For arguments
 * it walks the assets object of a sheet change and joins one piece per accepted symbol; for
 * answers it picks a fixed sentence by tool name, or builds a count or price rows from the data.
 * Both paths put symbols through the same character check before printing them. Nothing is
 * reported as an error: members of an unexpected type are left out or replaced by a placeholder.
 */
#include "mcp/summary.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace mcp {

namespace {

using nlohmann::json;

// Limits the rows examined, not the rows printed: a skipped row among the first 128 still uses up
// a place.
constexpr std::size_t kMarketRows = 128;

// 1 to 32 characters: an upper-case ASCII letter, then upper-case letters and digits.
bool summary_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > 32 || symbol.front() < 'A' || symbol.front() > 'Z') return false;
  for (const char c : symbol)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string fixed(double value, int digits) {
  // The largest double has 309 digits before the point, so sign, point and three decimals still
  // fit. snprintf returns the length it wanted, hence the clamp before the buffer is read.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return n > 0 ? std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1))
               : std::string();
}

// {"edge":0.05,"max_size":10} under BTC gives "BTC: edge 0.050 size 10". A patch with nothing
// usable still leaves "BTC: ".
std::string asset_piece(const std::string& symbol, const json& patch) {
  std::string parts;
  const auto add = [&parts](const std::string& part) {
    if (!parts.empty()) parts += ' ';
    parts += part;
  };
  if (patch.is_object()) {
    if (const auto edge = patch.find("edge"); edge != patch.end() && edge->is_number())
      add("edge " + fixed(edge->get<double>(), 3));
    if (const auto size = patch.find("max_size"); size != patch.end()) {
      // The JSON library keeps parsed non-negative integers as unsigned, while values built from
      // signed C++ integers stay signed, so both forms are read. Negative and fractional sizes are
      // left out.
      if (size->is_number_unsigned()) {
        add("size " + std::to_string(size->get<std::uint64_t>()));
      } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        add("size " + std::to_string(size->get<std::int64_t>()));
      }
    }
    if (const auto vol = patch.find("vol"); vol != patch.end() && vol->is_object()) {
      std::string points;
      // Walking this list keeps the horizons in time order; the object's own sorted keys would put
      // "15m" before "1m". Other keys are not shown.
      for (const char* horizon : {"1m", "5m", "15m", "1h", "4h", "1d"}) {
        const auto point = vol->find(horizon);
        if (point == vol->end() || !point->is_number()) continue;
        if (!points.empty()) points += ", ";
        points += std::string(horizon) + " " + fixed(point->get<double>(), 2);
      }
      add("vol [" + points + "]");
    }
  }
  return symbol + ": " + parts;
}

// The row must hold a string "symbol"; the caller checks this, and the last line relies on it.
std::string market_row(const json& row) {
  const auto symbol = row.find("symbol");
  std::string price_part = "No price yet";
  if (const auto price = row.find("price"); price != row.end() && price->is_string()) {
    const auto& text = price->get_ref<const std::string&>();
    double value = 0;
    if (text.size() <= 32) {
      // The whole text must parse to a finite number: "64250.5" prints as "64250.50", while
      // "12abc" and "inf" keep the placeholder.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value))
        price_part = fixed(value, 2);
    }
  }
  std::string vol_part = "Unavailable";
  if (const auto vol = row.find("realized_vol"); vol != row.end() && vol->is_number())
    vol_part = fixed(vol->get<double>(), 2);
  return symbol->get<std::string>() + " " + price_part + " \xc2\xb7 RV1h " + vol_part;
}

}  // namespace

std::string tool_args_summary(std::string_view name, const json& arguments) {
  if (name != "propose_sheet" && name != "preview_sheet") return "{}";
  std::string pieces;
  if (arguments.is_object()) {
    const auto assets = arguments.find("assets");
    if (assets != arguments.end() && assets->is_object()) {
      for (const auto& [symbol, patch] : assets->items()) {
        if (!summary_symbol(symbol)) continue;
        if (!pieces.empty()) pieces += "; ";
        pieces += asset_piece(symbol, patch);
      }
    }
  }
  return "assets [" + pieces + "]";
}

std::string tool_result_summary(std::string_view name, const json& answer) {
  if (name == "get_pnl") return "Account profit and fees received";
  if (name == "get_catalog") return "Listed exchange assets and sheet horizons";
  if (name == "get_mandate") return "Standing mandate and human hard limits (read only)";
  if (name == "get_my_fills") return "Fills and positions received";
  if (name == "propose_sheet") return "Accepted for submission; exchange acknowledgment pending";
  if (name == "preview_sheet") return "Valid preview only; no exchange submission";
  if (name == "get_sheet_format") return "std-v1 format, horizons, limits, fee and app-owned renewal";
  if (name == "get_my_sheet") {
    std::size_t count = 0;
    if (answer.is_object()) {
      const auto assets = answer.find("assets");
      if (assets != answer.end() && assets->is_object()) count = assets->size();
    }
    return std::to_string(count) + " assets";
  }
  if (name == "get_market") {
    std::string rows;
    if (!answer.is_array()) return rows;
    const std::size_t seen = std::min(answer.size(), kMarketRows);
    for (std::size_t i = 0; i < seen; ++i) {
      const auto& row = answer[i];
      if (!row.is_object()) continue;
      const auto symbol = row.find("symbol");
      if (symbol == row.end() || !symbol->is_string() ||
          !summary_symbol(symbol->get_ref<const std::string&>()))
        continue;
      if (!rows.empty()) rows += "; ";
      rows += market_row(row);
    }
    return rows;
  }
  return "Completed";
}

}  // namespace mcp
