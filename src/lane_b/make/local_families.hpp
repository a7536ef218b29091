#pragma once

// What the frame of the local Make actions shares with the families of actions it runs. Each
// action edits the working copy of the cached store and says what it did; the frame re-projects
// the inbox, records a subscription operation the action asked for, saves a change under a new
// revision and answers with the snapshot. An action that fails leaves the working copy to be
// dropped: nothing of it is saved.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/request.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace lane_b::make {
struct Facts;
}
namespace lane_b::make::store {
struct Saved;
}

namespace lane_b::make::local {

// What an action did to the working copy.
struct Outcome {
  bool changed = false;
  std::optional<std::string> notice;
  // The findings shown as the policy's validation errors (only `validatePolicy` has any).
  std::vector<std::string> issues;

  // A pending exchange operation on one subscription that the frame records in the working
  // copy's operations (`journal::record_operation`) before anything is saved.
  struct Operation {
    types::OperationKind kind = types::OperationKind::subscriptionUpsert;
    std::string subscription_id;
  };
  std::optional<Operation> operation;

  // A change, with the reply's notice when there is one.
  static Outcome change(std::optional<std::string> notice = std::nullopt) {
    Outcome out;
    out.changed = true;
    out.notice = std::move(notice);
    return out;
  }
};

using Result = std::expected<Outcome, types::MakeError>;

// One action's working copy and what it reads besides.
struct Work {
  store::Saved& working;
  const Facts& facts;
  // The store's path: draft revisions come from the id counter beside it.
  const std::filesystem::path& store_path;
};

// Subscriptions.
Result run(const types::StageSubscription& action, Work& work);
Result run(const types::ApplySubscription& action, Work& work);
Result run(const types::DisableSubscription& action, Work& work);
Result run(const types::ArchiveSubscription& action, Work& work);
Result run(const types::DiscardSubscriptionDraft& action, Work& work);
Result run(const types::SetSubscriptionOverride& action, Work& work);

// The pricing policy.
Result run(const types::ValidatePolicy& action, Work& work);
Result run(const types::StagePolicy& action, Work& work);
Result run(const types::ApplyPolicy& action, Work& work);
Result run(const types::SetRecalibrationBounds& action, Work& work);

// Settings, limits and the configuration review.
Result run(const types::StageSettings& action, Work& work);
Result run(const types::SetGlobalMode& action, Work& work);
Result run(const types::SetLimits& action, Work& work);
Result run(const types::SetConcurrency& action, Work& work);
Result run(const types::SetCalculationBudget& action, Work& work);
Result run(const types::DiscardSettings& action, Work& work);
Result run(const types::ApplySettings& action, Work& work);
Result run(const types::ReviewConfiguration& action, Work& work);

// One inbox item's subscription choice and the local decline.
Result run(const types::ChooseSubscription& action, Work& work);
Result run(const types::Decline& action, Work& work);

// The notice of a `prepareCalculation` whose preparation succeeded.
inline constexpr std::string_view kCalculationReady =
    "Calculation check passed. Make activation is unchanged.";

}  // namespace lane_b::make::local
