#pragma once

// The one operation behind every sheet withdrawal the user asks for: it checks that the action
// still refers to the signed-in account and to the withdrawal state the page showed, records the
// withdrawal or re-enabling in the agent workflow (the exchange connection's source of the
// withdrawal policy), ends the agent's current strategy run and has the exchange connection apply
// the policy at once.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_snapshot.hpp"
#include "sheet_withdrawal/sheet_action.hpp"
#include "util/result.hpp"

namespace core {
struct LockedCore;
}  // namespace core

namespace sheet_withdrawal {

inline constexpr std::string_view kAccountChanged = "Withdrawal account changed; refresh and retry";
inline constexpr std::string_view kStateChanged = "Withdrawal state changed; refresh and retry";
// The core has no agent control to record the withdrawal in.
inline constexpr std::string_view kWorkflowUnavailable = "Agent workflow unavailable";
inline constexpr std::string_view kSignInFirst = "Sign in before withdrawing sheets";

// Holds the core's lock for its whole run, the wait for the exchange included. A refusal before
// the workflow is touched changes nothing; once the strategy run has been ended the exchange is
// asked to re-apply the policy even when the workflow refused. The answer is a fresh application
// snapshot, or the first refusal: the workflow's, then the exchange's.
boost::asio::awaitable<util::Result<core::AppSnapshot>> act(core::LockedCore& shared,
                                                            std::string account_id,
                                                            std::uint64_t expected_revision,
                                                            SheetAction action);

// Confirms the withdrawal an agent proposed in a chat turn, at the workflow's current withdrawal
// revision, for the signed-in account; the agent snapshot afterwards.
boost::asio::awaitable<util::Result<nlohmann::json>> confirm_proposal(core::LockedCore& shared,
                                                                      std::uint64_t turn_id,
                                                                      std::string token);

}  // namespace sheet_withdrawal
