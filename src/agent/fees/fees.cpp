/*
 * Turns the exchange's decimal texts into whole micro-USD and builds the agent's JSON answers
 * about fills and profit. money_microusd and fill_amounts do the parsing, fill_value wraps one
 * fill, and my_fills and pnl run over a snapshot. Sums and products are checked 64-bit integers,
 * without floating point, and the first bad amount ends the whole answer with its error. The
 * snapshot's fills must be present for both answers, and its positions for my_fills, since they
 * are dereferenced without a test.
 */
#include "agent/fees/fees.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "exchange/exchange_snapshot.hpp"
#include "util/json/json.hpp"

namespace agent::fees {

namespace {

constexpr std::uint64_t kMicro = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kNotMoney = "Snapshot amount must be nonnegative decimal micro-USD";
constexpr const char* kMoneyOverflow = "Snapshot amount overflow";
constexpr const char* kNoPoint = "Fill price must be integer thousandths";
constexpr const char* kOffGrid = "Fill price must be on the 0.001 grid below 1";
constexpr const char* kZeroPrice = "Fill price must be in 1–999 thousandths";
constexpr const char* kPremiumOverflow = "Fill premium overflow";
constexpr const char* kFeeAbovePremium = "Fill fee exceeds premium";

// True for empty text as well, so callers that need at least one digit test for that themselves.
bool ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits as a number; none when it leaves 64 bits.
std::optional<std::uint64_t> whole(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. The bound is value
    // * 10 + digit <= kMax solved for value. Empty text skips the loop and gives 0.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot wrap, whereas a test on a + b would come too late.
  if (a > kMax - b) return std::nullopt;
  return a + b;
}

std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  // The zero test guards the division.
  if (b != 0 && a > kMax / b) return std::nullopt;
  return a * b;
}

// What the exchange's figures mean, for the agent.
nlohmann::json profit_basis() {
  // These are explanatory labels sent along with pnl's figures; nothing is computed from them.
  return {{"valuation", "equity_at_cost"},
          {"equity", "available + locked"},
          {"all_time_profit", "equity - grants - affiliate earnings"},
          {"today_profit", "profit now - profit at last 00:00 UTC"},
          {"mark_to_market", false}};
}

}  // namespace

// "12.5" splits into 12 and "5", which is padded to 500000, for 12500000 in total. "12." is
// accepted as 12, while ".5", a sign or a seventh decimal is refused, so nothing is rounded.
util::Result<std::uint64_t> money_microusd(std::string_view text) {
  const auto point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (integer.empty() || !ascii_digits(integer) || fraction.size() > 6 || !ascii_digits(fraction)) {
    return util::fail(kNotMoney);
  }
  const auto dollars = whole(integer);
  if (!dollars) return util::fail(kMoneyOverflow);
  std::uint64_t micro = *whole(fraction);  // at most six digits
  // Each missing decimal is worth a factor of ten: "05" is read as 5 and four steps make it 50000.
  for (std::size_t i = fraction.size(); i < 6; ++i) micro *= 10;
  // The largest amount that fits is 18446744073709.551615. The product and the sum need separate
  // checks, as a fraction can push a product that fits over the limit.
  const auto scaled = multiply(*dollars, kMicro);
  const auto total = scaled ? add(*scaled, micro) : std::nullopt;
  if (!total) return util::fail(kMoneyOverflow);
  return *total;
}

std::string money_text(std::uint64_t microusd) {
  std::string fraction = std::to_string(microusd % kMicro);
  // to_string drops leading zeros, so without the padding 1050000 would read "1.50000" instead of
  // "1.050000".
  fraction.insert(0, 6 - fraction.size(), '0');
  return std::to_string(microusd / kMicro) + "." + fraction;
}

// A price of "0.65" with size 3 and fee "0.01" gives 650 thousandths, a premium of 650 * 3 * 1000
// = 1950000, a fee of 10000 and a net premium of 1940000.
util::Result<FillAmounts> fill_amounts(const exchange::Fill& fill) {
  const std::string_view price = fill.price;
  if (price.find('.') == std::string_view::npos) return util::fail(kNoPoint);
  // The length test keeps substr(2) from throwing on a one-character price such as "."; the check
  // below then refuses it.
  const std::string_view digits = price.size() > 2 ? price.substr(2) : std::string_view();
  if (!price.starts_with("0.") || digits.empty() || digits.size() > 3 || !ascii_digits(digits)) {
    return util::fail(kOffGrid);
  }
  std::uint64_t thousandths = *whole(digits);
  // Scales short prices to thousandths: "0.5" becomes 500 and "0.05" becomes 50.
  for (std::size_t i = digits.size(); i < 3; ++i) thousandths *= 10;
  if (thousandths == 0) return util::fail(kZeroPrice);

  const auto contracts = multiply(thousandths, fill.size);
  // One thousandth of a dollar is 1000 micro-USD.
  const auto premium = contracts ? multiply(*contracts, 1'000) : std::nullopt;
  if (!premium) return util::fail(kPremiumOverflow);
  const auto fee = money_microusd(fill.fee);
  if (!fee) return util::fail(fee.error());
  // Must come before the subtraction, which would wrap to a huge net premium. A fee equal to the
  // premium is allowed and leaves zero.
  if (*fee > *premium) return util::fail(kFeeAbovePremium);
  return FillAmounts{*premium, *fee, *premium - *fee};
}

util::Result<nlohmann::json> fill_value(const exchange::Fill& fill) {
  const auto amounts = fill_amounts(fill);
  if (!amounts) return util::fail(amounts.error());
  // The fee and net premium appear both as integers for arithmetic and as six-decimal text for
  // reading, while the price stays as the exchange wrote it.
  return nlohmann::json{{"id", fill.id},
                        {"role", fill.role.empty() ? std::string("unknown") : fill.role},
                        {"contract", fill.contract},
                        {"size", fill.size},
                        {"price", fill.price},
                        {"premium_microusd", amounts->premium},
                        {"fee_microusd", amounts->fee},
                        {"net_premium_microusd", amounts->net_premium},
                        {"fee", money_text(amounts->fee)},
                        {"net_premium", money_text(amounts->net_premium)}};
}

util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot& snapshot) {
  // An explicit array makes an empty list come out as [], not null.
  auto positions = nlohmann::json::array();
  for (const exchange::OpenPosition& position : *snapshot.positions) {
    auto value = fill_value(position.fill);
    // One unreadable fill fails the whole answer, so a partial list is not mistaken for a complete
    // one. Positions are read first, so their error is reported first.
    if (!value) return util::fail(value.error());
    positions.push_back({{"fill", std::move(*value)}, {"locked", position.locked}});
  }
  auto fills = nlohmann::json::array();
  for (const exchange::Fill& fill : *snapshot.fills) {
    auto value = fill_value(fill);
    if (!value) return util::fail(value.error());
    fills.push_back(std::move(*value));
  }
  return nlohmann::json{
      {"fills", std::move(fills)},
      {"positions", std::move(positions)},
      {"history_notice", snapshot.history_notice ? nlohmann::json(*snapshot.history_notice)
                                                 : nlohmann::json(nullptr)}};
}

// Only executed fills enter the totals; open positions are left out. Fees and net premium are
// summed apart, and together they make up the gross premium.
util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot& snapshot) {
  std::uint64_t fees = 0;
  std::uint64_t net = 0;
  for (const exchange::Fill& fill : *snapshot.fills) {
    const auto amounts = fill_amounts(fill);
    if (!amounts) return util::fail(amounts.error());
    const auto fee_total = add(fees, amounts->fee);
    if (!fee_total) return util::fail("Fee total overflow");
    const auto net_total = add(net, amounts->net_premium);
    if (!net_total) return util::fail("Net premium total overflow");
    fees = *fee_total;
    net = *net_total;
  }

  // Without an account all three stay null, which keeps an unknown equity apart from an equity of
  // zero.
  nlohmann::json account = nullptr;
  nlohmann::json equity_microusd = nullptr;
  nlohmann::json equity = nullptr;
  if (snapshot.account) {
    const auto balance = money_microusd(snapshot.account->balance);
    if (!balance) return util::fail(balance.error());
    const auto locked = money_microusd(snapshot.account->locked_collateral);
    if (!locked) return util::fail(locked.error());
    // Equity is balance plus locked collateral: "10.5" and "2" give 12500000, shown as
    // "12.500000".
    const auto total = add(*balance, *locked);
    if (!total) return util::fail("Equity total overflow");
    account = util::json::to_value(*snapshot.account);
    equity_microusd = *total;
    equity = money_text(*total);
  }

  // The two recent totals cover just the fills in this snapshot, and fee_scope says so in the
  // answer to keep them from being read as lifetime figures.
  return nlohmann::json{
      {"account", std::move(account)},
      {"equity_microusd", std::move(equity_microusd)},
      {"equity", std::move(equity)},
      {"profit_includes_maker_fees", true},
      {"profit_basis", profit_basis()},
      {"recent_fill_fees_microusd", fees},
      {"recent_fill_net_premium_microusd", net},
      {"fee_scope",
       "bounded recent executed fills, not cumulative fees, equity or profit; settlements/refunds "
       "are reflected in server account figures"}};
}

}  // namespace agent::fees
