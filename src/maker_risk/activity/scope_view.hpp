#pragma once

// The evaluation of one activity scope against its limits, as the page and the risk monitor see
// it. Only written, never read back; every optional member is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/fwd.hpp"

namespace maker_risk::activity {

// One fill-count window.
struct CountView {
  std::int64_t window_s = 0;
  std::optional<std::uint64_t> used;  // none: usage unknown
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> remaining;
  std::optional<std::int64_t> resets_at_ms;

  bool operator==(const CountView&) const = default;
};

// The daily loss; amounts as money text ("12.500000").
struct LossView {
  std::optional<std::string> used_usd;
  std::optional<std::string> realised_loss_usd;
  std::optional<std::string> open_worst_case_usd;
  std::string limit_usd;  // exactly as configured
  std::optional<std::string> remaining_usd;
  std::int64_t resets_at_ms = 0;  // the next UTC midnight

  bool operator==(const LossView&) const = default;
};

struct ScopeView {
  bool available = false;
  bool reached = false;
  std::optional<std::string> reason;
  std::optional<LossView> daily_loss;  // exactly when a daily loss limit is configured
  std::vector<CountView> fill_counts;  // one per configured count limit, in window order

  bool operator==(const ScopeView&) const = default;
};

const util::json::Record<CountView>& json_record(util::json::Tag<CountView>);
const util::json::Record<LossView>& json_record(util::json::Tag<LossView>);
const util::json::Record<ScopeView>& json_record(util::json::Tag<ScopeView>);

}  // namespace maker_risk::activity
