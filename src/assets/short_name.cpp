#include "assets/short_name.hpp"

#include <nlohmann/json.hpp>

#include "util/json/parse.hpp"

namespace assets {
namespace {

// The built-in table, symbol to its names; only "short" is read.
constexpr std::string_view kShortNames = R"({
  "BTCUSDT": {"short": "BTC", "name": "Bitcoin"},
  "ETHUSDT": {"short": "ETH", "name": "Ethereum"},
  "SOLUSDT": {"short": "SOL", "name": "Solana"},
  "XRPUSDT": {"short": "XRP", "name": "XRP"},
  "ANTUSD": {"short": "ANT", "name": "Anthropic"}
})";

const nlohmann::json& table() {
  // Fixed text: the parse cannot fail.
  static const nlohmann::json parsed = util::json::parse_strict(kShortNames).value();
  return parsed;
}

}  // namespace

std::string short_name(std::string_view symbol) {
  const nlohmann::json& names = table();
  const auto entry = names.find(symbol);
  if (entry != names.end() && entry->is_object()) {
    const auto short_member = entry->find("short");
    if (short_member != entry->end() && short_member->is_string()) {
      return short_member->get<std::string>();
    }
  }
  return std::string(symbol);
}

}  // namespace assets
