/*
 * Maps the view structs to the JSON keys they are written under. A ScopeView nests the other two,
 * so the three records together fix the shape of one scope's output, and renaming a key changes
 * what its readers receive.
 */
#include "maker_risk/activity/scope_view.hpp"

#include "util/json/json.hpp"

namespace maker_risk::activity {

const util::json::Record<CountView>& json_record(util::json::Tag<CountView>) {
  // The static record is built on the first call and shared afterwards, so the returned reference
  // stays good. The window length is in seconds while the reset time is in milliseconds.
  static const auto record = util::json::Record<CountView>("CountView")
                                 .required("windowS", &CountView::window_s)
                                 .required("used", &CountView::used)
                                 .required("limit", &CountView::limit)
                                 .required("remaining", &CountView::remaining)
                                 .required("resetsAtMs", &CountView::resets_at_ms);
  return record;
}

const util::json::Record<LossView>& json_record(util::json::Tag<LossView>) {
  // usedUsd and remainingUsd can be null while one of the two loss parts beside them has a value,
  // because scope needs both parts for the sum.
  static const auto record = util::json::Record<LossView>("LossView")
                                 .required("usedUsd", &LossView::used_usd)
                                 .required("realisedLossUsd", &LossView::realised_loss_usd)
                                 .required("openWorstCaseUsd", &LossView::open_worst_case_usd)
                                 .required("limitUsd", &LossView::limit_usd)
                                 .required("remainingUsd", &LossView::remaining_usd)
                                 .required("resetsAtMs", &LossView::resets_at_ms);
  return record;
}

const util::json::Record<ScopeView>& json_record(util::json::Tag<ScopeView>) {
  static const auto record = util::json::Record<ScopeView>("ScopeView")
                                 .required("available", &ScopeView::available)
                                 .required("reached", &ScopeView::reached)
                                 .required("reason", &ScopeView::reason)
                                 .required("dailyLoss", &ScopeView::daily_loss)
                                 .required("fillCounts", &ScopeView::fill_counts);
  return record;
}

}  // namespace maker_risk::activity
