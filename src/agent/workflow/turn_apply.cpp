// Applying a previewed plan as the standing mandate, and the reset of the whole workflow.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/proposal/proposal.hpp"
#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/text.hpp"
#include "agent/workflow/turns.hpp"
#include "core/app_snapshot.hpp"

namespace agent::workflow {

// Checks come first, then the save, then the changes in memory, so a refusal at any step leaves
// the turn ready and adopts nothing.
util::Result<std::uint64_t> Turns::apply(AccountWorkflow& account, std::uint64_t turn_id,
                                         std::uint64_t fingerprint,
                                         const core::AppSnapshot& snapshot) {
  const auto turn = std::ranges::find_if(turns_, [&](const ChatTurn& t) {
    return t.id == turn_id && t.state == TurnState::ready;
  });
  if (turn == turns_.end()) return util::fail(std::string(kPreviewFirst));
  if (!turn->preview) return util::fail(std::string(kPreviewUnavailable));
  const Preview& preview = *turn->preview;
  // Both must match: a preview made at revision 7 is refused once the saved state is at 8, even
  // with the right fingerprint.
  if (preview.fingerprint != fingerprint || preview.revision != account.saved().revision) {
    return util::fail(std::string(kPreviewAgain));
  }

  auto proposal = proposal::parse(preview.full_proposal());
  if (!proposal) return util::fail(std::move(proposal.error()));
  const HardLimits resolved = account.resolved_limits();
  auto limits = account.limits();
  if (!limits) return util::fail(std::move(limits.error()));
  // Checked once more against the sheet and limits of now; the preview this makes is not kept.
  if (auto valid = validate_preview_with_profile(
          std::move(*proposal), resolved.allowed_assets, snapshot.market, *limits, fingerprint,
          account.saved().revision, account.saved().maker_risk);
      !valid) {
    return util::fail(std::move(valid.error()));
  }

  Saved next = account.saved();
  // Without a standing mandate the count starts at 1; after version 4 comes 5.
  const std::uint64_t version = next.mandate ? next.mandate->version + 1 : 1;
  // finish stores this text when a preview turn becomes ready; the fallback builds it the same way
  // from the turn's request and plan.
  const Mandate mandate{version, turn->mandate_text.value_or(mandate_text(turn->user, turn->plan))};
  next.mandate = mandate;
  next.mandate_versions.push_back(mandate);
  if (next.mandate_versions.size() > kMaxMandateVersions) {
    next.mandate_versions.erase(next.mandate_versions.begin());
  }
  // Previews and withdrawal proposals bound to the old revision stop matching from here on.
  ++next.revision;
  bool reenabled = false;
  // The |= runs the erase for every row, where a short-circuiting || would stop erasing after the
  // first hit. Several re-enabled assets still raise the withdrawal revision only once.
  for (const auto& row : preview.assets) reenabled |= next.withdrawn_by_you.erase(row.symbol) > 0;
  if (reenabled) ++next.withdrawal_revision;
  if (auto written = account.persist(next); !written) return util::fail(std::move(written.error()));
  account.adopt(std::move(next));

  turn->applied_version = version;
  // finish looks an apply run's turn up by this state, so without it the end of the run would be
  // ignored.
  turn->state = TurnState::applying;
  return version;
}

util::Status Turns::reset(AccountWorkflow& account) {
  // Only unreadable asset settings stop a reset: it is the way out of the workflow error.
  if (auto unreadable = account.asset_settings_error()) return util::fail(std::move(*unreadable));
  Saved next = Saved::safe_reset();
  // The withdrawn set and its revision are carried over together, so a reset re-enables no asset.
  next.withdrawn_by_you = account.saved().withdrawn_by_you;
  next.withdrawal_revision = account.saved().withdrawal_revision;
  if (auto written = account.persist(next); !written) return written;
  account.adopt(std::move(next));
  clear();
  account.clear_error();
  return {};
}

}  // namespace agent::workflow
