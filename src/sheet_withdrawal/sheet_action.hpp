#pragma once

// What the user asks of this application's quote sheets: withdraw one asset or every asset, allow
// an asset again, or carry out a withdrawal an agent proposed in a chat turn. Read from the
// command argument `action`, tagged by "kind" (an array [kind, members…] is read too); never
// written back.

#include <cstdint>
#include <string>
#include <variant>

#include "util/json/fwd.hpp"

namespace sheet_withdrawal {

namespace action {

struct Withdraw {
  std::string asset;
};
// Other keys are ignored.
struct WithdrawAll {};
struct Reenable {
  std::string asset;
};
// The keys are snake_case: "turn_id" and "token".
struct ConfirmProposal {
  std::uint64_t turn_id = 0;
  std::string token;
};

const util::json::Record<Withdraw>& json_record(util::json::Tag<Withdraw>);
const util::json::Record<WithdrawAll>& json_record(util::json::Tag<WithdrawAll>);
const util::json::Record<Reenable>& json_record(util::json::Tag<Reenable>);
const util::json::Record<ConfirmProposal>& json_record(util::json::Tag<ConfirmProposal>);

}  // namespace action

// "withdraw", "withdrawAll", "reenable", "confirmProposal".
using SheetAction =
    std::variant<action::Withdraw, action::WithdrawAll, action::Reenable, action::ConfirmProposal>;

namespace action {
// Beside the alternatives, where the reader finds it.
const util::json::TaggedVariant<SheetAction>& json_variant(util::json::Tag<SheetAction>);
}  // namespace action

}  // namespace sheet_withdrawal
