/*
 * Describes to the JSON reader how each withdrawal action is laid out and which "kind" selects it.
 * Each description is a function-local static, built on the first call and returned by reference
 * from then on.
 */
#include "sheet_withdrawal/sheet_action.hpp"

#include "util/json/json.hpp"

namespace sheet_withdrawal {

namespace action {

const util::json::Record<Withdraw>& json_record(util::json::Tag<Withdraw>) {
  static const auto record = util::json::Record<Withdraw>("Withdraw").required("asset", &Withdraw::asset);
  return record;
}

const util::json::Record<WithdrawAll>& json_record(util::json::Tag<WithdrawAll>) {
  // With no members to read, everything else found in the object is skipped.
  static const auto record = util::json::Record<WithdrawAll>("WithdrawAll").skip_unknown();
  return record;
}

const util::json::Record<Reenable>& json_record(util::json::Tag<Reenable>) {
  static const auto record = util::json::Record<Reenable>("Reenable").required("asset", &Reenable::asset);
  return record;
}

const util::json::Record<ConfirmProposal>& json_record(util::json::Tag<ConfirmProposal>) {
  static const auto record = util::json::Record<ConfirmProposal>("ConfirmProposal")
                                 .required("turn_id", &ConfirmProposal::turn_id)
                                 .required("token", &ConfirmProposal::token);
  return record;
}

namespace {
// The tags name no types, so they are matched by position: "reenable" stands third here because
// Reenable is the third alternative of SheetAction. Keep both orders the same.
constexpr std::string_view kKinds[] = {"withdraw", "withdrawAll", "reenable", "confirmProposal"};
}  // namespace

const util::json::TaggedVariant<SheetAction>& json_variant(util::json::Tag<SheetAction>) {
  static const auto variant =
      util::json::TaggedVariant<SheetAction>("SheetAction", "kind", kKinds).array_form();
  return variant;
}

}  // namespace action

}  // namespace sheet_withdrawal
