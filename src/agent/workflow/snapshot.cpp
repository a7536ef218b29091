// The page's view of the workflow.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/workflow/workflow.hpp"
#include "asset_settings/registry.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace agent::workflow {

// The page's entry for a chat: no messages or turns, just its saved details and two flags on its
// current state.
const util::json::Record<ConversationInfo>& json_record(util::json::Tag<ConversationInfo>) {
  static const auto record =
      util::json::Record<ConversationInfo>("ConversationInfo")
          .optional("selection", &ConversationInfo::selection)
          .required("id", &ConversationInfo::id)
          .required("title", &ConversationInfo::title)
          .optional("createdAt", &ConversationInfo::created_at)
          .optional("updatedAt", &ConversationInfo::updated_at)
          .required("running", &ConversationInfo::running)
          .required("hasUnappliedPreview", &ConversationInfo::has_unapplied_preview);
  return record;
}

// Streams the view in one pass through an abstract writer, so the text and value forms below have
// the same content. Each key must be followed by exactly one value, which is why absent items are
// written as null instead of being skipped.
void Workflow::write_snapshot(util::json::Writer& w) const {
  const Saved& held = saved();
  const auto& registry = account_.registry();
  const auto& key = account_.account_key();

  // 1. The asset settings, read once for the review count and once more for the error.
  std::uint64_t review_count = 0;
  // An account error takes precedence; the asset settings error is consulted only when there is
  // none.
  std::optional<std::string> error = account_.error();
  if (registry && key) {
    // If the settings cannot be loaded, the count stays 0.
    if (auto settings = registry->load(*key)) review_count = settings->needs_cap_review.size();
    if (!error) error = account_.asset_settings_error();
  }
  const std::uint64_t active = held.active_conversation_id;

  w.begin_object();
  w.key("assetReviewCount");
  w.unsigned_integer(review_count);
  w.key("withdrawnByYou");
  util::json::Codec<std::set<std::string>>::write(held.withdrawn_by_you, w);
  w.key("withdrawalRevision");
  w.unsigned_integer(held.withdrawal_revision);
  w.key("conversations");
  w.begin_array();
  for (const Conversation& chat : held.conversations) {
    util::json::Codec<ConversationInfo>::write(conversation_info(chat), w);
  }
  w.end_array();
  w.key("runningConversationId");
  if (const auto running = running_conversation()) {
    w.unsigned_integer(*running);
  } else {
    w.null();
  }
  w.key("conversationId");
  w.unsigned_integer(active);
  w.key("mandateVersions");
  util::json::Codec<std::vector<Mandate>>::write(held.mandate_versions, w);
  w.key("messages");
  w.begin_array();
  // Only the active chat's messages are sent. Other chats appear just in the list above, so
  // switching chats needs a new snapshot.
  for (const ChatMessage& message : held.messages) {
    if (message.conversation_id == active) util::json::Codec<ChatMessage>::write(message, w);
  }
  w.end_array();
  w.key("needsInitialLimits");
  // True only for a workflow that stands without an error, has no mandate and is still at revision
  // 0. A document from safe_reset() starts at revision 1 and so gives false.
  w.boolean(!account_.error() && !held.mandate && held.revision == 0);
  w.key("mandate");
  util::json::Codec<std::optional<Mandate>>::write(held.mandate, w);
  w.key("limits");
  // Writes the limits as the account resolves them, not the raw saved record.
  util::json::Codec<HardLimits>::write(account_.resolved_limits(), w);
  w.key("makerRisk");
  util::json::Codec<maker_risk::Policy>::write(held.maker_risk, w);
  w.key("riskMonitorAvailable");
  w.boolean(risk_monitor_available_);
  w.key("revision");
  w.unsigned_integer(held.revision);
  w.key("turns");
  w.begin_array();
  // Turns are filtered by chat like the messages. The revision and error flag go along with each
  // so that its entry can be written against the current state.
  for (const ChatTurn& turn : turns_.all()) {
    if (turn.conversation_id == active) write_turn(w, turn, held.revision, account_.error().has_value());
  }
  w.end_array();
  w.key("error");
  if (error) {
    w.string(*error);
  } else {
    w.null();
  }
  w.end_object();
}

// Produces the JSON text directly, without building a value tree first.
std::string Workflow::snapshot_text() const {
  util::json::TextWriter w;
  write_snapshot(w);
  return w.take();
}

// The same view as a JSON value, for callers that work on its members.
nlohmann::json Workflow::snapshot() const {
  util::json::ValueWriter w;
  write_snapshot(w);
  return w.take();
}

}  // namespace agent::workflow
