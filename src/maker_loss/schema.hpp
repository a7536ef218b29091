#pragma once

// The maker loss-limit documents: the shared definitions and the ten "maker_loss_…" documents of
// the exchange's loss-limit endpoints, compiled once per process into a set of their own (they are
// not part of the exchange's message registry), and the two checks beyond the documents: a policy
// against what the exchange advertises, and a settings read for consistent versions.
//
// Every answer is success or one sentence; nothing is logged or retried.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace maker_loss {

namespace schema {

// The names, in the order the set is built.
inline constexpr std::string_view kDocuments[] = {
    "shared",
    "maker_loss_policy",
    "maker_loss_utilization",
    "maker_loss_settings",
    "maker_loss_settings_update",
    "maker_loss_resume",
    "maker_loss_drawdown_reset",
    "maker_loss_settings_ack",
    "maker_loss_resume_ack",
    "maker_loss_drawdown_reset_ack",
    "maker_loss_capability",
};

// The value against the named document. The first call builds the set; a failed build answers its
// sentence on every call. "Unknown D118 schema" for another name, "Invalid exchange loss limits
// data" for a value the document refuses. Safe from any thread.
util::Status validate(std::string_view name, const nlohmann::json& value);

}  // namespace schema

// A proposed policy (null turns the limits off) against a capability already checked: each enabled
// entry's control, scope shape, window and breaker model must be advertised, and no two entries may
// share control, metric, scope and window.
util::Status validate_policy(const nlohmann::json& policy, const nlohmann::json& capability);

// A settings read: its document, and versions equal to its utilization's ("Inconsistent loss
// limits versions").
util::Status validate_settings(const nlohmann::json& settings);

}  // namespace maker_loss
