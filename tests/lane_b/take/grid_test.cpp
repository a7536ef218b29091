// The strike grid: one table of structures against the offered assets, each with the sentence it
// gets (empty when it passes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lane_b/take/grid.hpp"
#include "util/json/json.hpp"

namespace {

using lane_b::take::TakeAsset;

// Serves both as an entry of a structure's asset list and, through asset(), as the context of an
// offered asset, so a match between the two compares equal texts.
const char* kBtc = R"({"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";
const char* kEth = R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";

// Leaving out `assets` lists both BTCUSDT and ETHUSDT. Empty `blocks` gives `"sum":[]`, a payoff
// without strikes. The text must decode here: a badly written strike such as "+100" has to get
// past this step to be judged by validate.
exchange::custom::Structure structure(const std::string& blocks, const std::string& assets = "") {
  const std::string text = R"({"version":"structure/v1","expiry":1767225600000,"size":"1","assets":[)" +
                           (assets.empty() ? std::string(kBtc) + "," + kEth : assets) +
                           R"(],"payoff":{"sum":[)" + blocks + "]}}";
  return util::json::decode_text<exchange::custom::Structure>(text).value();
}

// The tick stays text, so a case can offer "0.5.0"; nullopt is an asset offered without a tick
// size.
TakeAsset asset(const char* context, std::optional<std::string> tick) {
  return TakeAsset{util::json::decode_text<exchange::custom::AssetContext>(context).value(), std::move(tick)};
}

std::string digital(const std::string& strike) {
  return R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":")" + strike +
         R"(","payout_usd":"100"})";
}

// The tick is repeated exactly as offered, which is why the malformed "0.5.0" shows up in its own
// expected sentence.
std::string off_grid(const std::string& asset, const std::string& tick) {
  return "Strike for " + asset + " must be positive and a whole multiple of catalog tick_size " + tick +
         ". Correct the strike; it was not rounded.";
}

TEST(TakeGrid, TableOfStructures) {
  const std::string unlisted = "Strike asset is not listed in the current catalog";
  const std::vector<TakeAsset> half = {asset(kBtc, "0.5"), asset(kEth, "0.01")};
  // Differs from kBtc only in its source, so the case using it shows that an equal asset name is
  // not enough for a match.
  const std::string perp =
      R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"spot_1m_candle_close_ending_at_T"})";
  struct Case {
    std::string name;
    exchange::custom::Structure structure;
    std::vector<TakeAsset> assets;
    std::string error;
  };
  // Worked on the 0.5 tick: 100.5 is 201 ticks and passes, 100.25 is 200.5 ticks and fails, and
  // 100.2 as an upper bound is 200.4 ticks. On the 0.01 tick, 0.010 is one tick and 2.005 is
  // 200.5. "1e3" and "+100" would be whole multiples by value, so it is their notation that is
  // refused. The 0.25 per price unit is off the 0.5 grid and still passes. With no strikes, even
  // an empty list of offered assets passes.
  const std::vector<Case> cases = {
      {"on the grid", structure(digital("100.5")), half, ""},
      {"trailing zero", structure(digital("100.50")), half, ""},
      {"off the grid", structure(digital("100.25")), half, off_grid("BTCUSDT", "0.5")},
      {"zero", structure(digital("0")), half, off_grid("BTCUSDT", "0.5")},
      {"exponent", structure(digital("1e3")), half, off_grid("BTCUSDT", "0.5")},
      {"sign", structure(digital("+100")), half, off_grid("BTCUSDT", "0.5")},
      {"negative", structure(digital("-100")), half, off_grid("BTCUSDT", "0.5")},
      {"small tick", structure(R"({"kind":"call_spread","asset":"ETHUSDT","lower":"0.010","upper":"2",
                                    "payout_usd":"1"})"),
       half, ""},
      {"another source", structure(digital("100"), perp), half, unlisted},
      {"asset missing from the structure", structure(digital("100"), kEth), half, unlisted},
      {"no tick size", structure(digital("100")), {asset(kBtc, std::nullopt)}, "Catalog strike grid is unavailable"},
      {"malformed tick size", structure(digital("100")), {asset(kBtc, "0.5.0")}, off_grid("BTCUSDT", "0.5.0")},
      {"no strikes", structure(""), {}, ""},
      {"range digital: upper decides",
       structure(R"({"kind":"digital","asset":"BTCUSDT","direction":"between","lower":"100","upper":"100.2",
                     "payout_usd":"1"})"),
       half, off_grid("BTCUSDT", "0.5")},
      {"condition: the second range's own asset",
       structure(R"({"kind":"condition","operator":"and","ranges":[{"asset":"BTCUSDT","lower":"100"},
                     {"asset":"ETHUSDT","upper":"2.005"}],"payout_usd":"1"})"),
       half, off_grid("ETHUSDT", "0.01")},
      {"amounts are not strikes",
       structure(R"({"kind":"capped_linear","asset":"BTCUSDT","floor":"100","cap":"200",
                     "usd_per_price_unit":"0.25"})"),
       half, ""},
  };
  for (const auto& c : cases) {
    // A passing check is turned into the empty string, so one comparison covers both the accepted
    // and the refused rows.
    const auto checked = lane_b::take::grid::validate(c.structure, c.assets);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
}

}  // namespace
