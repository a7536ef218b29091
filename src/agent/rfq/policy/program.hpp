#pragma once

// The maker's pricing policy as a document: the closed JSON format "policy/v1", its strict reader
// and its two written forms. Reading settles only the shape of the document and the JSON type of
// each value; every bound on the values belongs to compilation (compile.hpp).
//
// Every object has exactly the keys listed below (in any order on input, in this order when
// written), each once; all are required but `maxMoveBps`, which may be left out or null. Decimal
// texts are kept exactly as written. Integers are JSON integers from 0 to 2^64 − 1.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rfq/policy/error.hpp"
#include "exchange/custom/asset_context.hpp"
#include "exchange/custom/block.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::policy {

// "policy/v1"
enum class Version { policy_v1 };
// "lognormal-marginals/v1"
enum class Model { lognormal_marginals_v1 };

// JSON {"horizonMs", "sigma"}: the annualised (365-day) volatility at one horizon.
struct VolPoint {
  std::uint64_t horizon_ms = 0;
  std::string sigma;  // decimal text

  bool operator==(const VolPoint&) const = default;
};

// JSON {"context", "vol"}. The context is closed: exactly "asset", "source", "settlement".
struct Asset {
  exchange::custom::AssetContext context;
  std::vector<VolPoint> vol;

  bool operator==(const Asset&) const = default;
};

// JSON {"left", "right", "rho"}: two assets named by their context's asset.
struct Correlation {
  std::string left;
  std::string right;
  std::string rho;  // decimal text

  bool operator==(const Correlation&) const = default;
};

// JSON {"blockKind", "netEdge"}.
struct Rule {
  exchange::custom::BlockKind block_kind = exchange::custom::BlockKind::digital;
  std::string net_edge;  // decimal text

  bool operator==(const Rule&) const = default;
};

// JSON {"minHorizonMs", "maxHorizonMs", "maxSize", "maxPayoutUsd"}.
struct Coverage {
  std::uint64_t min_horizon_ms = 0;
  std::uint64_t max_horizon_ms = 0;
  std::string max_size;  // decimal text
  // A dollar amount in micro-USD, read and written as dollar text ("10000.000000"): digits with
  // at most one point, no sign, at most six fractional digits once trailing zeros are removed,
  // at most 2^63 − 1 micro-USD. (The shared dollar-amount type takes this member over once it
  // exists; the text rules are the same.)
  std::uint64_t max_payout_usd = 0;

  bool operator==(const Coverage&) const = default;
};

// The document. JSON keys: version, model, assets, correlations, rules, coverage, priceMaxAgeMs,
// modelMaxAgeMs, quoteValidityMs, maxMoveBps (written as null when absent).
struct Program {
  Version version = Version::policy_v1;
  Model model = Model::lognormal_marginals_v1;
  std::vector<Asset> assets;
  std::vector<Correlation> correlations;
  std::vector<Rule> rules;
  Coverage coverage;
  std::uint64_t price_max_age_ms = 0;
  std::uint64_t model_max_age_ms = 0;
  std::uint64_t quote_validity_ms = 0;
  std::optional<std::string> max_move_bps;  // decimal text, basis points: the stale band

  bool operator==(const Program&) const = default;
};

inline constexpr std::size_t kMaxPolicyBytes = 32768;

// Reads a policy text: longer than 32768 bytes fails with "policy_size" / "Policy JSON exceeds
// 32768 bytes" unread; any reading failure with "policy_schema" / "Expected the closed policy/v1
// document; unknown fields, code and non-string decimals are not allowed" (the reader's own
// explanation is dropped). White space may surround the document; nothing else may follow it.
std::expected<Program, Error> read_text(std::string_view text);

// The compact form: no white space, keys in declaration order.
std::string to_compact(const Program& program);
// The pretty form: two-space indentation, one key or element a line, ": " after keys, "[]" for an
// empty list, no line break at the end.
std::string to_pretty(const Program& program);

// The fixed example document shown to agents that draft a policy, and its text: the pretty form
// followed by one line feed.
Program format_example();
std::string format_example_text();

const util::json::Enum<Version>& json_enum(util::json::Tag<Version>);
const util::json::Enum<Model>& json_enum(util::json::Tag<Model>);
const util::json::Record<VolPoint>& json_record(util::json::Tag<VolPoint>);
const util::json::Record<Asset>& json_record(util::json::Tag<Asset>);
const util::json::Record<Correlation>& json_record(util::json::Tag<Correlation>);
const util::json::Record<Rule>& json_record(util::json::Tag<Rule>);
const util::json::Record<Coverage>& json_record(util::json::Tag<Coverage>);
const util::json::Record<Program>& json_record(util::json::Tag<Program>);

}  // namespace agent::rfq::policy
