#pragma once

// The reply of every Take action: the saved and followed state of the account, the assets and
// capability of the admission, and what this action itself produced (a preview, candidates of a
// describe, a typed failure of either, a confirmation, a notice). Written as one object whose
// sixteen keys are always present, in this order, null for what is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/runner/take_availability.hpp"
#include "exchange/custom/capabilities.hpp"
#include "exchange/custom/gateway/intent/intent_error.hpp"
#include "exchange/custom/gateway/preview_error.hpp"
#include "exchange/custom/intent.hpp"
#include "exchange/custom/preview.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "lane_b/take/confirmation.hpp"
#include "lane_b/take/draft.hpp"
#include "lane_b/take/take_asset.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

struct View {
  std::optional<Draft> draft;
  // Whether an agent describe can start now; none when no agent controller is attached.
  std::optional<agent::runner::TakeAvailability> compiler;
  std::vector<std::string> request_ids;
  std::vector<exchange::custom::RfqStatus> requests;  // ascending request id
  std::vector<TakeAsset> assets;
  exchange::custom::Capabilities capability;
  std::optional<std::int64_t> server_now;  // only while the exchange clock is fresh
  std::optional<std::string> next_cursor;
  std::vector<std::string> pending_accepts;  // ascending
  std::vector<std::string> queued_accepts;   // ascending
  std::optional<exchange::custom::Preview> preview;
  std::optional<exchange::custom::IntentResponse> described;
  std::optional<exchange::custom::gateway::intent::IntentError> describe_error;
  std::optional<exchange::custom::gateway::PreviewError> preview_error;
  std::optional<Confirmation> confirmation;
  std::optional<std::string> notice;

  bool operator==(const View&) const = default;
};

const util::json::Record<View>& json_record(util::json::Tag<View>);

}  // namespace lane_b::take
