#pragma once

// An asset symbol that always satisfies the exchange's rule: 1 to 32 bytes, an upper-case letter
// first, then upper-case letters or digits ("BTCUSDT", "ANTUSD"). Ordered byte-wise, a proper
// prefix first; every map keyed by asset name on the wire is ordered this way.

#include <compare>
#include <string>
#include <string_view>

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

}  // namespace exchange::protocol::wire
