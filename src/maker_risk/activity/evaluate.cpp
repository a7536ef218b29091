/*
 * Turns activity limits and measured usage into views of what is used, what remains and whether a
 * limit is reached. evaluate takes one usage snapshot from the ledger and passes the total and
 * each configured asset's share through scope, which does the comparing; unavailable takes the
 * same path without usage. Nothing is kept between calls.
 */
#include "maker_risk/activity/evaluate.hpp"

#include <limits>

#include "maker_risk/values.hpp"

namespace maker_risk::activity {
namespace {

// The next UTC midnight after `now`, saturating at the signed 64-bit limits.
std::int64_t next_midnight(std::int64_t now) {
  const util::Int128 next = day_start(now) + kDayMs;
  // Only the upper end needs a check, because the result lies after now.
  if (next > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(next);
}

}  // namespace

std::optional<ScopeView> scope(const ScopeLimits& limits,
                               const std::optional<ledger::ActivityUsage>& usage,
                               std::int64_t now) {
  if (limits.empty()) return std::nullopt;
  ScopeView view;
  view.available = usage.has_value();
  if (limits.daily_loss_limit_usd) {
    // A limit text that can't be read counts as zero, so a known loss, even 0, reaches it instead
    // of passing as unlimited.
    const util::Int128 limit = money_micro(*limits.daily_loss_limit_usd).value_or(0);
    LossView loss;
    std::optional<util::Int128> used;
    if (usage && usage->realised_loss && usage->open_worst_case) {
      used = util::checked_add(*usage->realised_loss, *usage->open_worst_case);
    }
    if (used) {
      loss.used_usd = money_text(*used);
      // Equality counts as reached: against a limit of 10, a loss of 6 plus 4 still open uses 10
      // and leaves 0. A limit of 0 is reached before anything is lost.
      if (*used >= limit) view.reached = true;
      loss.remaining_usd = money_text(*used >= limit ? 0 : limit - *used);
    } else {
      // One missing part makes the sum unknown, but the part that is known is still reported
      // below.
      view.available = false;
    }
    if (usage && usage->realised_loss) loss.realised_loss_usd = money_text(*usage->realised_loss);
    if (usage && usage->open_worst_case) {
      loss.open_worst_case_usd = money_text(*usage->open_worst_case);
    }
    loss.limit_usd = *limits.daily_loss_limit_usd;
    loss.resets_at_ms = next_midnight(now);
    view.daily_loss = std::move(loss);
  }
  for (std::size_t w = 0; w < kWindowSeconds.size(); ++w) {
    const auto& limit = limits.fill_count_limits[w];
    if (!limit) continue;
    CountView count;
    count.window_s = kWindowSeconds[w];
    count.limit = *limit;
    if (usage) {
      const std::uint64_t used = usage->window_counts[w];
      count.used = used;
      // Fills can exceed the limit, and the unsigned difference would then wrap to a huge number.
      count.remaining = used <= *limit ? *limit - used : 0;
      count.resets_at_ms = usage->window_resets_at_ms[w];
      if (used >= *limit) view.reached = true;
    }
    view.fill_counts.push_back(count);
  }
  // Incomplete history outranks a reached limit in the reason. The reached flag stays set all the
  // same, for instance by a count limit when only the loss is unknown.
  if (!view.available) {
    view.reason = std::string(kIncomplete);
  } else if (view.reached) {
    view.reason = std::string(kReached);
  }
  return view;
}

Views evaluate(const ActivityLimits& limits, const ledger::Ledger& ledger, std::int64_t now,
               std::uint64_t generation) {
  std::optional<ledger::Activity> usage;
  // On a generation mismatch usage stays empty, so configured limits show as unavailable instead
  // of being measured on unconfirmed history.
  if (ledger.day_history_generation == generation) usage = ledger.activity(now);
  Views views;
  views.first = scope(limits.total, usage ? std::optional(usage->first) : std::nullopt, now);
  for (const auto& [symbol, asset_limits] : limits.assets) {
    std::optional<ledger::ActivityUsage> asset_usage;
    if (usage) {
      const auto found = usage->second.find(symbol);
      // An asset missing from a known snapshot has nothing to report, so it gets a default usage;
      // an empty optional would make its view unavailable.
      asset_usage = found != usage->second.end() ? found->second : ledger::ActivityUsage{};
    }
    if (auto view = scope(asset_limits, asset_usage, now)) views.second.emplace(symbol, *view);
  }
  return views;
}

Views unavailable(const ActivityLimits& limits, std::int64_t now) {
  Views views;
  views.first = scope(limits.total, std::nullopt, now);
  for (const auto& [symbol, asset_limits] : limits.assets) {
    if (auto view = scope(asset_limits, std::nullopt, now)) views.second.emplace(symbol, *view);
  }
  return views;
}

bool any_unavailable(const Views& views) {
  // No total view means no total limit, which doesn't count as unavailable.
  if (views.first && !views.first->available) return true;
  for (const auto& [symbol, view] : views.second) {
    if (!view.available) return true;
  }
  return false;
}

}  // namespace maker_risk::activity
