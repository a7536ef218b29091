#pragma once

// An asset symbol that always satisfies the exchange's rule: 1 to 32 bytes, an upper-case letter
// first, then upper-case letters or digits ("BTCUSDT", "ANTUSD"). Ordered byte-wise, a proper
// prefix first; every map keyed by asset name on the wire is ordered this way.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

class AssetName {
 public:
  // The name holding that very text, or "Exchange sent an invalid message".
  static util::Result<AssetName> try_from(std::string text);
  // Copies the text, then try_from.
  static util::Result<AssetName> parse(std::string_view text);
  // The rule alone, without making a name.
  static bool valid(std::string_view text);

  const std::string& str() const { return text_; }

  friend bool operator==(const AssetName&, const AssetName&) = default;
  friend std::strong_ordering operator<=>(const AssetName& a, const AssetName& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  explicit AssetName(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The member names of a map keyed by asset name (util::json::KeyedMapCodec); a name that breaks
// the rule is "invalid value: string \"x\", expected an asset name".
struct AssetNameKey {
  using key_type = AssetName;
  static std::optional<AssetName> read(const std::string& name, util::json::ReadContext& cx);
  static std::string write(const AssetName& key) { return key.str(); }
};

}  // namespace exchange::protocol::wire
