#pragma once

// The command "maker_loss_action": one step of the review-and-confirm flow of the exchange's maker
// loss limits. A review checks a change against the capability and settings just read, builds the
// complete request body, checks it against its document and keeps it under a fresh random token;
// only a confirmation that repeats the token sends it, once, and the current state is then read
// again. Saving limits never resumes quoting.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "maker_loss/session.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace core {
struct LockedCore;
}  // namespace core

namespace maker_loss {

namespace action {
struct Refresh {};
struct ReviewPolicy {
  nlohmann::json policy;  // a policy record, or null to switch the limits off
  std::uint64_t expected_policy_version = 0;
};
struct ReviewResume {
  std::vector<std::string> incident_ids;
};
struct ReviewReset {
  nlohmann::json resets;
};
struct Confirm {
  std::string token;
};
struct Cancel {};

const util::json::Record<Refresh>& json_record(util::json::Tag<Refresh>);
const util::json::Record<ReviewPolicy>& json_record(util::json::Tag<ReviewPolicy>);
const util::json::Record<ReviewResume>& json_record(util::json::Tag<ReviewResume>);
const util::json::Record<ReviewReset>& json_record(util::json::Tag<ReviewReset>);
const util::json::Record<Confirm>& json_record(util::json::Tag<Confirm>);
const util::json::Record<Cancel>& json_record(util::json::Tag<Cancel>);
}  // namespace action

// Tagged by "type": "refresh", "review_policy", "review_resume", "review_reset", "confirm",
// "cancel"; also in the array form [type, members…].
using Action = std::variant<action::Refresh, action::ReviewPolicy, action::ReviewResume,
                            action::ReviewReset, action::Confirm, action::Cancel>;

// The command's body: the core is locked only while the identity is made; the session's lock is
// held for the whole action, requests included.
boost::asio::awaitable<util::Result<View>> maker_loss_action_with(core::LockedCore& shared,
                                                                  Session& session, Action action);

// The action under an identity already made: the session's part of `maker_loss_action_with`.
boost::asio::awaitable<util::Result<View>> act(Session& session, const Identity& identity,
                                               Action action);

namespace action {
// Found by argument-dependent lookup through the alternatives' namespace.
const util::json::TaggedVariant<Action>& json_variant(util::json::Tag<Action>);
}  // namespace action

}  // namespace maker_loss
