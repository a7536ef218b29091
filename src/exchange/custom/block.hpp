#pragma once

// Payoff blocks: a nonnegative per-unit payout in US dollars that depends on the settlement price
// of one asset (seven kinds) or on whether several assets' prices lie in ranges ("condition").
// Every price and amount is the exact decimal text the exchange stated; nothing here parses one.
//
// JSON: one object whose "kind" names the block ("digital", "call_spread", …) followed by the
// kind's members; read with "kind" anywhere, unknown keys skipped. The absent optional members of
// a digital block are left out when written.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exchange/custom/range.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

// The eight kind names alone, where kinds are listed rather than described.
enum class BlockKind {
  digital,
  call_spread,
  put_spread,
  butterfly,
  condor,
  iron_condor,
  capped_linear,
  condition,
};

const util::json::Enum<BlockKind>& json_enum(util::json::Tag<BlockKind>);

// "above" or "below" a strike, or within ["lower", "upper"].
struct Digital {
  std::string asset;
  std::string direction;
  std::optional<std::string> strike;
  std::optional<std::string> lower;
  std::optional<std::string> upper;
  std::string payout_usd;

  bool operator==(const Digital&) const = default;
};

struct CallSpread {
  std::string asset;
  std::string lower;
  std::string upper;
  std::string payout_usd;

  bool operator==(const CallSpread&) const = default;
};

struct PutSpread {
  std::string asset;
  std::string lower;
  std::string upper;
  std::string payout_usd;

  bool operator==(const PutSpread&) const = default;
};

struct Butterfly {
  std::string asset;
  std::string lower;
  std::string peak;
  std::string upper;
  std::string payout_usd;

  bool operator==(const Butterfly&) const = default;
};

struct Condor {
  std::string asset;
  std::string lower;
  std::string lower_inner;
  std::string upper_inner;
  std::string upper;
  std::string payout_usd;

  bool operator==(const Condor&) const = default;
};

struct IronCondor {
  std::string asset;
  std::string lower;
  std::string lower_inner;
  std::string upper_inner;
  std::string upper;
  std::string payout_usd;

  bool operator==(const IronCondor&) const = default;
};

struct CappedLinear {
  std::string asset;
  std::string floor;
  std::string cap;
  std::string usd_per_price_unit;

  bool operator==(const CappedLinear&) const = default;
};

// Pays when all ("and") or any ("or") of its ranges hold. The member is the JSON key "operator".
struct Condition {
  std::string operator_;
  std::vector<Range> ranges;
  std::string payout_usd;

  bool operator==(const Condition&) const = default;
};

// The alternatives stand in the order of BlockKind.
using Block = std::variant<Digital, CallSpread, PutSpread, Butterfly, Condor, IronCondor,
                           CappedLinear, Condition>;

// The kind of a block.
BlockKind kind_of(const Block& block);

const util::json::Record<Digital>& json_record(util::json::Tag<Digital>);
const util::json::Record<CallSpread>& json_record(util::json::Tag<CallSpread>);
const util::json::Record<PutSpread>& json_record(util::json::Tag<PutSpread>);
const util::json::Record<Butterfly>& json_record(util::json::Tag<Butterfly>);
const util::json::Record<Condor>& json_record(util::json::Tag<Condor>);
const util::json::Record<IronCondor>& json_record(util::json::Tag<IronCondor>);
const util::json::Record<CappedLinear>& json_record(util::json::Tag<CappedLinear>);
const util::json::Record<Condition>& json_record(util::json::Tag<Condition>);
const util::json::TaggedVariant<Block>& json_variant(util::json::Tag<Block>);

}  // namespace exchange::custom
