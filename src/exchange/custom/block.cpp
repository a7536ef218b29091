/*
 * Describes the eight payoff blocks for JSON: one record per block type, and a variant that picks
 * the record by the text under "kind". One list of kind texts serves both the variant and the enum
 * table, so a kind is spelled the same inside a block and in a bare list of kinds. All of it rests
 * on one shared order: BlockKind, the alternatives of Block and the text list must change
 * together.
 */
#include "exchange/custom/block.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

using util::json::Absent;
using util::json::Record;
using util::json::Tag;

namespace {

// The kinds' texts, in the order of BlockKind and of Block's alternatives.
constexpr std::string_view kKinds[] = {"digital", "call_spread",   "put_spread", "butterfly",
                                       "condor",  "iron_condor",   "capped_linear", "condition"};
// Catches a kind added to Block but not to the texts, or the reverse. It compares counts only: two
// swapped entries still compile, and blocks would then be read and written under each other's
// names.
static_assert(std::variant_size_v<Block> == std::size(kKinds));

}  // namespace

// Pairs each enumerator with its text by explicit index, so this table too must be extended by
// hand when a kind is added.
const util::json::Enum<BlockKind>& json_enum(Tag<BlockKind>) {
  static const util::json::Enum<BlockKind> table{
      {BlockKind::digital, kKinds[0]},     {BlockKind::call_spread, kKinds[1]},
      {BlockKind::put_spread, kKinds[2]},  {BlockKind::butterfly, kKinds[3]},
      {BlockKind::condor, kKinds[4]},      {BlockKind::iron_condor, kKinds[5]},
      {BlockKind::capped_linear, kKinds[6]}, {BlockKind::condition, kKinds[7]},
  };
  return table;
}

// Turns the variant's index straight into the enumerator: a Butterfly is alternative 3, and
// BlockKind::butterfly has the value 3. Reordering either list alone would silently return the
// wrong kind. The block must hold a value.
BlockKind kind_of(const Block& block) {
  // The alternatives stand in the order of the kinds.
  return static_cast<BlockKind>(block.index());
}

// The price members are optional because a digital uses either a strike or a lower and upper pair.
// This table does not tie them to the direction, so code using a Digital has to test which are
// present.
const Record<Digital>& json_record(Tag<Digital>) {
  static const auto record = Record<Digital>("Digital")
                                 .required("asset", &Digital::asset)
                                 .required("direction", &Digital::direction)
                                 .optional("strike", &Digital::strike, Absent::omit)
                                 .optional("lower", &Digital::lower, Absent::omit)
                                 .optional("upper", &Digital::upper, Absent::omit)
                                 .required("payout_usd", &Digital::payout_usd)
                                 .skip_unknown();
  return record;
}

const Record<CallSpread>& json_record(Tag<CallSpread>) {
  static const auto record = Record<CallSpread>("CallSpread")
                                 .required("asset", &CallSpread::asset)
                                 .required("lower", &CallSpread::lower)
                                 .required("upper", &CallSpread::upper)
                                 .required("payout_usd", &CallSpread::payout_usd)
                                 .skip_unknown();
  return record;
}

// Has the same four keys as the call spread; only "kind" tells the two apart, so a block's members
// alone do not identify it.
const Record<PutSpread>& json_record(Tag<PutSpread>) {
  static const auto record = Record<PutSpread>("PutSpread")
                                 .required("asset", &PutSpread::asset)
                                 .required("lower", &PutSpread::lower)
                                 .required("upper", &PutSpread::upper)
                                 .required("payout_usd", &PutSpread::payout_usd)
                                 .skip_unknown();
  return record;
}

const Record<Butterfly>& json_record(Tag<Butterfly>) {
  static const auto record = Record<Butterfly>("Butterfly")
                                 .required("asset", &Butterfly::asset)
                                 .required("lower", &Butterfly::lower)
                                 .required("peak", &Butterfly::peak)
                                 .required("upper", &Butterfly::upper)
                                 .required("payout_usd", &Butterfly::payout_usd)
                                 .skip_unknown();
  return record;
}

const Record<Condor>& json_record(Tag<Condor>) {
  static const auto record = Record<Condor>("Condor")
                                 .required("asset", &Condor::asset)
                                 .required("lower", &Condor::lower)
                                 .required("lower_inner", &Condor::lower_inner)
                                 .required("upper_inner", &Condor::upper_inner)
                                 .required("upper", &Condor::upper)
                                 .required("payout_usd", &Condor::payout_usd)
                                 .skip_unknown();
  return record;
}

// Repeats the condor's six keys in the same order, yet stays a separate type so that the variant
// index, and with it the kind, remains distinct.
const Record<IronCondor>& json_record(Tag<IronCondor>) {
  static const auto record = Record<IronCondor>("IronCondor")
                                 .required("asset", &IronCondor::asset)
                                 .required("lower", &IronCondor::lower)
                                 .required("lower_inner", &IronCondor::lower_inner)
                                 .required("upper_inner", &IronCondor::upper_inner)
                                 .required("upper", &IronCondor::upper)
                                 .required("payout_usd", &IronCondor::payout_usd)
                                 .skip_unknown();
  return record;
}

// The one block without "payout_usd": it states dollars per unit of price instead, so code that
// handles all kinds alike cannot count on a payout member.
const Record<CappedLinear>& json_record(Tag<CappedLinear>) {
  static const auto record = Record<CappedLinear>("CappedLinear")
                                 .required("asset", &CappedLinear::asset)
                                 .required("floor", &CappedLinear::floor)
                                 .required("cap", &CappedLinear::cap)
                                 .required("usd_per_price_unit", &CappedLinear::usd_per_price_unit)
                                 .skip_unknown();
  return record;
}

// The member carries a trailing underscore because operator is a C++ keyword; the JSON key has
// none. There is no "asset" key at this level, unlike in the other seven blocks.
const Record<Condition>& json_record(Tag<Condition>) {
  static const auto record = Record<Condition>("Condition")
                                 .required("operator", &Condition::operator_)
                                 .required("ranges", &Condition::ranges)
                                 .required("payout_usd", &Condition::payout_usd)
                                 .skip_unknown();
  return record;
}

// Matches texts to alternatives by position, so kKinds[0] selects Digital and kKinds[7] Condition.
// The array form is set here on the variant; none of the eight records sets it for itself.
const util::json::TaggedVariant<Block>& json_variant(Tag<Block>) {
  static const auto variant =
      util::json::TaggedVariant<Block>("Block", "kind", kKinds).array_form();
  return variant;
}

}  // namespace exchange::custom
