// What the workflow takes from the rest of the application: each chat's agent and the default one,
// the exchange catalog, the older settings' asset list and the maker risk policy.

#include <algorithm>

#include "agent/workflow/workflow.hpp"
#include "asset_settings/registry.hpp"
#include "maker_risk/policy.hpp"

namespace agent::workflow {
namespace inputs_file {

// The revision may still grow by one and stay below 2^53 - 1.
constexpr std::uint64_t kRevisionBound = kCounterBound - 2;

bool listed_in(const std::vector<std::string>& listed, const std::string& symbol) {
  return std::ranges::find(listed, symbol) != listed.end();
}

// The asset list that older settings held by default.
bool legacy_default_pair(const std::vector<std::string>& assets) {
  const std::set<std::string> given(assets.begin(), assets.end());
  // The set ignores order, and the count rules out repeats: the pair with one symbol given twice
  // makes an equal set but has three entries.
  return assets.size() == 2 && given == std::set<std::string>{"BTCUSDT", "ETHUSDT"};
}

}  // namespace inputs_file

using namespace inputs_file;

util::Status Workflow::set_selection(std::uint64_t conversation,
                                     const configuration::Selection& selection) {
  if (auto usable = limits(); !usable) return util::fail(std::move(usable.error()));
  if (auto valid = selection.validate(); !valid) return valid;
  // A running turn in any chat blocks the change, not just one in the chat being changed.
  if (running_conversation()) return util::fail(std::string(kWaitForChat));
  Saved next = saved();
  const auto chat = std::ranges::find(next.conversations, conversation, &Conversation::id);
  if (chat == next.conversations.end()) return util::fail(std::string(kChatUnavailable));
  chat->selection = selection;
  return write_and_adopt(std::move(next));
}

// None means either that the active chat wasn't found or that it has no selection of its own.
std::optional<configuration::Selection> Workflow::active_selection() const {
  const auto& chats = saved().conversations;
  const auto chat = std::ranges::find(chats, saved().active_conversation_id, &Conversation::id);
  if (chat == chats.end()) return std::nullopt;
  return chat->selection;
}

void Workflow::set_default_selection(std::optional<configuration::Selection> selection) {
  // The default is stored before the early returns, so chats opened later receive it even when
  // nothing is written now.
  default_selection_ = std::move(selection);
  const WorkflowStorage& storage = account_.storage();
  if (error() || (storage.folder && !storage.file) || !default_selection_) return;
  // Without this test every call would write the document, even with no gap to fill.
  if (std::ranges::all_of(saved().conversations,
                          [](const Conversation& chat) { return chat.selection.has_value(); })) {
    return;
  }
  Saved next = saved();
  for (Conversation& chat : next.conversations) {
    if (!chat.selection) chat.selection = default_selection_;
  }
  // There is no result to return, so a failed write becomes the workflow error.
  if (auto written = write_and_adopt(std::move(next)); !written) set_error(std::move(written.error()));
}

// A missing catalog keeps the last one. Otherwise delistings are worked out first, then the
// registry is told, the catalog recorded, the limits resolved and the changed document saved.
void Workflow::update_catalog(std::optional<std::vector<std::string>> given) {
  if (!given) return;
  std::vector<std::string> listed = std::move(*given);
  Saved next = saved();
  for (const auto& [symbol, cap] : next.limits.max_sizes) {
    // The cap keys stand for the assets known so far. With caps for A and B and a catalog of A and
    // C, B becomes delisted. Nothing is removed from the set here, so B stays in it even if a
    // later catalog lists it again.
    if (!listed_in(listed, symbol)) next.delisted_assets.insert(symbol);
  }
  const auto& registry = account_.registry();
  if (registry && account_key()) {
    // When the registry fails, the method stops before the new catalog is recorded or the document
    // changes.
    if (auto observed = registry->observe_catalog(*account_key(), listed); !observed) {
      set_error(std::move(observed.error()));
      return;
    }
  }
  account_.record_catalog(listed);
  next.limits.resolve_listed(listed);
  // The catalog is already recorded in memory at this point, but a standing workflow error keeps
  // the document from being changed.
  if (error()) return;
  if (next.limits == saved().limits && next.delisted_assets == saved().delisted_assets) return;
  const WorkflowStorage& storage = account_.storage();
  // With a folder but no file, the change is adopted in memory alone. Otherwise it is written
  // first, and a failed write leaves the held document as it was.
  if (!storage.folder || storage.file) {
    if (auto written = account_.persist(next); !written) {
      set_error(std::move(written.error()));
      return;
    }
  }
  account_.adopt(std::move(next));
}

std::vector<std::string> Workflow::effective_assets() const {
  // An empty list is the cautious answer whenever the limits or the listing can't be relied on.
  if (error() || asset_settings_error() || !catalog()) return {};
  std::vector<std::string> out = resolved_limits().allowed_assets;
  std::erase_if(out, [&](const std::string& symbol) { return !listed_in(*catalog(), symbol); });
  return out;
}

util::Status Workflow::import_legacy_assets(const std::vector<std::string>& assets) {
  // Import applies only to a document at revision 0 with no mandate. Otherwise it reports success
  // and changes nothing, so later choices are not overwritten.
  if (error() || saved().revision != 0 || saved().mandate) return {};
  HardLimits next = saved().limits;
  next.allowed_assets = assets;
  for (const auto& symbol : assets) next.max_sizes.try_emplace(symbol, kMaxWholeSize);
  const std::vector<std::string> listed = catalog().value_or(std::vector<std::string>{});
  // The emptiness test matters when no catalog is known: two empty sets are equal, and an empty
  // import would otherwise allow every listed asset.
  const bool whole_catalog = !assets.empty() && std::set<std::string>(assets.begin(), assets.end()) ==
                                                    std::set<std::string>(listed.begin(), listed.end());
  next.allowed_asset_mode = legacy_default_pair(assets) || whole_catalog
                                ? assets::AllowedAssetMode::allListed
                                : assets::AllowedAssetMode::selected;
  return set_limits(std::move(next));
}

util::Status Workflow::set_maker_risk(const maker_risk::Policy& policy, std::uint64_t expected_revision) {
  if (auto usable = limits(); !usable) return util::fail(std::move(usable.error()));
  if (auto valid = policy.validate(); !valid) return valid;
  // The caller must name the revision it saw, so a policy based on older settings can't overwrite
  // a newer change.
  if (expected_revision != saved().revision) return util::fail(std::string(kRiskSettingsChanged));
  // Revision 2^53 - 3 may still rise to 2^53 - 2; anything higher is refused before the increment.
  if (saved().revision > kRevisionBound) return util::fail(std::string(kRevisionLimit));
  Saved next = saved();
  ++next.revision;
  next.maker_risk = policy;
  return write_and_adopt(std::move(next));
}

}  // namespace agent::workflow
