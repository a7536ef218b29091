/*
 * Turns policy text into a Program and back through one record table per type, which serves both
 * directions. Reading checks the byte length, then decodes against these tables, and reports
 * failures as one of two fixed errors. Small codecs replace the default handling where the format
 * is stricter: integers without a sign, dollar amounts held as micro-USD, and the closed asset
 * context. A fixed example document is built in code and written through the same tables.
 */
#include "agent/rfq/policy/program.hpp"

#include <limits>

#include "agent/rfq/policy/decimal.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::policy {

namespace context {

// The asset context inside a policy: exactly "asset", "source" and "settlement", each a string,
// in any order (the exchange's own reader of the record skips unknown keys and takes arrays).
// Written by the record's own writer.
struct Closed {
  using value_type = exchange::custom::AssetContext;

  // The record is built here and read through its base class, so the exchange's more lenient
  // reader is not used for input. Writing does go through the exchange's codec, so the three keys
  // must stay the ones it writes, or a written policy could not be read back.
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    static const auto record = util::json::Record<value_type>("AssetContext")
                                   .required("asset", &value_type::asset)
                                   .required("source", &value_type::source)
                                   .required("settlement", &value_type::settlement);
    return static_cast<const util::json::detail::RecordSpec&>(record).read(in, &out, cx);
  }
  static void write(const value_type& value, util::json::Writer& w) {
    util::json::Codec<value_type>::write(value, w);
  }
};

}  // namespace context

namespace {

// Dollar text to micro-USD: 1 to 64 bytes, ASCII digits with at most one point, no sign, at most
// six fractional digits once trailing zeros are removed, at most 2^63 − 1 micro-USD.
std::optional<std::uint64_t> micro_usd(std::string_view text) {
  // The minus is refused before the decimal parser sees the text, so "-0" fails here too.
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto dollars = decimal::nonnegative(text);
  if (!dollars) return std::nullopt;
  const decimal::Rational micros = decimal::micro(*dollars);
  // A denominator other than 1 means a fraction of a micro-USD is left over. "0.0000015" is 1.5
  // micro-USD, or 3/2, and is refused rather than rounded; "1.2300000" gives 1230000 and passes.
  if (micros.get_den() != 1) return std::nullopt;
  const auto value = decimal::floor_u64(micros);
  // The bound is that of a signed 64-bit integer although the result is unsigned.
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return *value;
}

// Whole dollars, a point and exactly six digits.
std::string usd_text(std::uint64_t micros) {
  // The remainder loses its leading zeros as a number, so they are put back: 42 micro-USD gives
  // "42", four zeros of padding and "0.000042". The remainder is below 1000000, so it has at most
  // six digits and the padding length cannot wrap.
  std::string fraction = std::to_string(micros % 1000000);
  return std::to_string(micros / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

struct UsdText {
  using value_type = std::uint64_t;

  static bool read(const nlohmann::json& in, std::uint64_t& out, util::json::ReadContext& cx) {
    if (!in.is_string()) return cx.invalid_type(in, "a dollar amount string");
    const auto value = micro_usd(in.get_ref<const std::string&>());
    if (!value) {
      return cx.fail("USD amounts must be nonnegative and exactly representable in micro-USD");
    }
    // Assigned only after the checks, so a refused amount leaves the target unchanged.
    out = *value;
    return true;
  }
  static void write(std::uint64_t micros, util::json::Writer& w) { w.string(usd_text(micros)); }
};

// An integer written without sign, fraction or exponent: "-0" is refused like any other sign
// (the parser keeps integers written with a minus apart from those written without).
struct Unsigned {
  using value_type = std::uint64_t;

  static bool read(const nlohmann::json& in, std::uint64_t& out, util::json::ReadContext& cx) {
    // Tests the stored JSON type, not the value: 15000.0 is a floating number and is refused, as
    // is a value built in C++ from a signed int, even a positive one.
    if (!in.is_number_unsigned()) return cx.invalid_type(in, "an unsigned integer");
    out = in.get<std::uint64_t>();
    return true;
  }
  static void write(std::uint64_t value, util::json::Writer& w) { w.unsigned_integer(value); }
};

// The number in the message is written out by hand and must change together with kMaxPolicyBytes.
Error size_error() { return {"policy_size", "Policy JSON exceeds 32768 bytes"}; }

Error schema_error() {
  return {"policy_schema",
          "Expected the closed policy/v1 document; unknown fields, code and non-string decimals "
          "are not allowed"};
}

}  // namespace

const util::json::Enum<Version>& json_enum(util::json::Tag<Version>) {
  static const util::json::Enum<Version> table{{Version::policy_v1, "policy/v1"}};
  return table;
}

const util::json::Enum<Model>& json_enum(util::json::Tag<Model>) {
  static const util::json::Enum<Model> table{
      {Model::lognormal_marginals_v1, "lognormal-marginals/v1"}};
  return table;
}

// The horizon names its codec explicitly, since a plain member entry would not bring in the
// Unsigned check; sigma stays text.
const util::json::Record<VolPoint>& json_record(util::json::Tag<VolPoint>) {
  static const auto record = util::json::Record<VolPoint>("VolPoint")
                                 .required<Unsigned>("horizonMs", &VolPoint::horizon_ms)
                                 .required("sigma", &VolPoint::sigma);
  return record;
}

const util::json::Record<Asset>& json_record(util::json::Tag<Asset>) {
  // Naming Closed here is what makes the nested context strict.
  static const auto record = util::json::Record<Asset>("Asset")
                                 .required<context::Closed>("context", &Asset::context)
                                 .required("vol", &Asset::vol);
  return record;
}

const util::json::Record<Correlation>& json_record(util::json::Tag<Correlation>) {
  static const auto record = util::json::Record<Correlation>("Correlation")
                                 .required("left", &Correlation::left)
                                 .required("right", &Correlation::right)
                                 .required("rho", &Correlation::rho);
  return record;
}

const util::json::Record<Rule>& json_record(util::json::Tag<Rule>) {
  static const auto record = util::json::Record<Rule>("Rule")
                                 .required("blockKind", &Rule::block_kind)
                                 .required("netEdge", &Rule::net_edge);
  return record;
}

// The payout is the one amount here that does not keep its spelling: "10000" is read as
// 10000000000 micro-USD and written as "10000.000000". The size keeps its text.
const util::json::Record<Coverage>& json_record(util::json::Tag<Coverage>) {
  static const auto record = util::json::Record<Coverage>("Coverage")
                                 .required<Unsigned>("minHorizonMs", &Coverage::min_horizon_ms)
                                 .required<Unsigned>("maxHorizonMs", &Coverage::max_horizon_ms)
                                 .required("maxSize", &Coverage::max_size)
                                 .required<UsdText>("maxPayoutUsd", &Coverage::max_payout_usd);
  return record;
}

// The order of these entries is the order of the keys when written, so moving one changes the
// output text.
const util::json::Record<Program>& json_record(util::json::Tag<Program>) {
  static const auto record = util::json::Record<Program>("Program")
                                 .required("version", &Program::version)
                                 .required("model", &Program::model)
                                 .required("assets", &Program::assets)
                                 .required("correlations", &Program::correlations)
                                 .required("rules", &Program::rules)
                                 .required("coverage", &Program::coverage)
                                 .required<Unsigned>("priceMaxAgeMs", &Program::price_max_age_ms)
                                 .required<Unsigned>("modelMaxAgeMs", &Program::model_max_age_ms)
                                 .required<Unsigned>("quoteValidityMs", &Program::quote_validity_ms)
                                 .optional("maxMoveBps", &Program::max_move_bps);
  return record;
}

std::expected<Program, Error> read_text(std::string_view text) {
  // Checked before any parsing; a text of exactly 32768 bytes still passes.
  if (text.size() > kMaxPolicyBytes) return std::unexpected(size_error());
  util::json::Limits limits;
  // Gives the reader the same bound, so its own default plays no part.
  limits.max_bytes = kMaxPolicyBytes;
  auto program = util::json::decode_text_detailed<Program>(text, limits);
  if (!program) return std::unexpected(schema_error());
  return std::move(*program);
}

std::string to_compact(const Program& program) {
  return util::json::to_text(program, util::json::Style::compact);
}

std::string to_pretty(const Program& program) {
  return util::json::to_text(program, util::json::Style::indented);
}

// Version and model come from the member defaults, and correlations stay empty, since there is
// only one asset.
Program format_example() {
  using exchange::custom::BlockKind;
  Program program;
  // A flat volatility of 0.4 at two horizons, 15 minutes and 30 days.
  program.assets.push_back(
      Asset{{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"},
            {{900000, "0.4"}, {2592000000ULL, "0.4"}}});
  // One rule per listed kind, all with the same edge; a kind left out gets no rule in the example.
  for (BlockKind kind : {BlockKind::digital, BlockKind::call_spread, BlockKind::put_spread,
                         BlockKind::butterfly, BlockKind::condor, BlockKind::iron_condor,
                         BlockKind::capped_linear}) {
    program.rules.push_back(Rule{kind, "0.01"});
  }
  // The horizon range matches the two volatility points above, so change them together. The payout
  // is in micro-USD, here 10000 dollars.
  program.coverage = Coverage{900000, 2592000000ULL, "2", 10000000000ULL};
  program.price_max_age_ms = 2000;
  program.model_max_age_ms = 3600000;
  program.quote_validity_ms = 15000;
  program.max_move_bps = "50";
  return program;
}

// The line feed is added here because the pretty form ends without one.
std::string format_example_text() { return to_pretty(format_example()) + "\n"; }

}  // namespace agent::rfq::policy
