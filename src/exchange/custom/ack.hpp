#pragma once

// The exchange's acknowledgment of one custom-market mutation that this client sent: the
// mutation's `update_id` echoed, and either "accepted" with the ids concerned or "error" with the
// reason. An accepted acknowledgment confirms the state change only; whether an acceptance filled
// arrives separately. `operation` and `status` are kept as received (the schema fixes which
// combinations exist). Absent members are left out when written, never null.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/reason.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Ack {
  std::uint64_t update_id = 0;
  std::string operation;  // "custom_rfq", "custom_quote_submit", …
  std::string status;     // "accepted" or "error"
  std::optional<std::string> subscription_id;
  std::optional<std::string> rfq_id;
  std::optional<std::string> quote_id;
  std::optional<std::uint64_t> version;
  std::optional<Reason> error;

  bool operator==(const Ack&) const = default;
};

const util::json::Record<Ack>& json_record(util::json::Tag<Ack>);

}  // namespace exchange::custom
