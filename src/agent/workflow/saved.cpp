/*
 * Builds, checks, migrates and extends the saved workflow state, and defines its JSON form. A new
 * document comes from fresh() or safe_reset(), while one read from a file goes through upgrade(),
 * which lifts it version by version and ends in valid(). That check ties the parts together: chat
 * ids, the active chat, the message log, the mandate history and the counters must agree. A memo
 * can spare it from cleaning unchanged texts again.
 */
#include "agent/workflow/saved.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/workflow/text.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace agent::workflow {
namespace {

// A set of symbols written as an array, left out of its record when empty.
struct OmittedWhenEmpty : util::json::Codec<std::set<std::string>> {
  static bool holds_nothing(const std::set<std::string>& value) { return value.empty(); }
};

// Uses id 1, so callers must set the next id to 2. The time is empty for a migrated chat whose
// creation time is unknown.
Conversation first_chat(std::optional<std::uint64_t> now) {
  return Conversation{.selection = std::nullopt,
                      .id = 1,
                      .title = "New chat",
                      .created_at = now,
                      .updated_at = now,
                      .started = false};
}

// Counts texts across all limits together, not per limit.
constexpr std::size_t kMemoCapacity = 1'024;

// A text stored as its own safe form, 1 to `limit` code points.
bool stored_text(std::string_view value, std::size_t limit) {
  // The text must come out of safe_text() unchanged. For example "a\r\nb" is refused, because its
  // safe form is "a\nb".
  const std::size_t count = text::length(value);
  return count >= 1 && count <= limit && safe_text(value, limit) == value;
}

bool stored_text(std::string_view value, std::size_t limit, StoredTextMemo* memo) {
  return memo ? memo->stored(value, limit) : stored_text(value, limit);
}

// The old default asset pair.
bool legacy_default_pair(const std::vector<std::string>& assets) {
  // The set makes the order irrelevant, and the size test rules out a list that repeats one of the
  // two.
  return assets.size() == 2 && std::set<std::string>(assets.begin(), assets.end()) ==
                                   std::set<std::string>{"BTCUSDT", "ETHUSDT"};
}

}  // namespace

// Remembers successes only, so a refused text is checked in full each time. Texts are grouped by
// limit because one that fits a large limit may be too long for a smaller one.
bool StoredTextMemo::stored(std::string_view text, std::size_t limit) {
  auto texts = std::ranges::find(known_, limit, &std::pair<std::size_t, Texts>::first);
  if (texts != known_.end() && texts->second.contains(text)) return true;
  if (!stored_text(text, limit)) return false;
  // When full, everything is forgotten at once instead of tracking age; the cost is one round of
  // repeated checks. Clearing invalidates the iterator, so it is reset to make the next step
  // create a new group.
  if (count_ >= kMemoCapacity) {
    known_.clear();
    count_ = 0;
    texts = known_.end();
  }
  if (texts == known_.end()) texts = known_.insert(known_.end(), {limit, Texts{}});
  texts->second.emplace(text);
  // A text already in the group returned earlier, so each arrival here is a new entry and the
  // count matches what is stored.
  ++count_;
  return true;
}

std::optional<std::uint64_t> now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// The ids must satisfy valid(): the active chat exists, and the next id lies above each id in use.
Saved Saved::fresh() {
  Saved saved;
  saved.conversations.push_back(first_chat(now_ms()));
  saved.active_conversation_id = 1;
  saved.next_conversation_id = 2;
  saved.limits.allowed_asset_mode = assets::AllowedAssetMode::allListed;
  return saved;
}

// Revision 1 also makes the page's "needsInitialLimits" false, which a fresh document at revision
// 0 would set.
Saved Saved::safe_reset() {
  Saved saved = fresh();
  saved.revision = 1;
  saved.limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  return saved;
}

bool Saved::valid(StoredTextMemo* memo) const {
  if (schema_version != kSavedVersion) return false;
  if (conversations.empty() || conversations.size() > kMaxConversations) return false;
  std::set<std::uint64_t> ids;
  for (const auto& chat : conversations) {
    // Keeping each id below the next one means a new chat cannot reuse a number: ids 1 and 4 need
    // a next id of at least 5.
    if (chat.id == 0 || chat.id >= next_conversation_id) return false;
    if (!stored_text(chat.title, kTitleLimit, memo)) return false;
    if (chat.selection && !chat.selection->validate()) return false;
    if (!ids.insert(chat.id).second) return false;
  }
  if (!ids.contains(active_conversation_id)) return false;
  // Below this bound a counter is held exactly by a double, the number type of JavaScript, so it
  // survives a trip through the page.
  if (next_conversation_id >= kCounterBound || revision >= kCounterBound ||
      withdrawal_revision >= kCounterBound) {
    return false;
  }
  if (withdrawn_by_you.size() > kMaxWithdrawnAssets) return false;
  for (const auto& symbol : withdrawn_by_you) {
    if (!maker_risk::asset_symbol(symbol)) return false;
  }
  if (!limits.validate()) return false;
  if (!maker_risk.validate()) return false;
  if (mandate_versions.size() > kMaxMandateVersions || messages.size() > kMaxMessages) return false;
  // Versions must strictly rise, though gaps are allowed: 1, 2, 5 passes and 1, 2, 2 fails.
  std::uint64_t previous = 0;
  for (const auto& version : mandate_versions) {
    if (version.version < 1 || version.version > kCounterBound - 1) return false;
    if (version.version <= previous) return false;
    if (!stored_text(version.text, kMandateLimit, memo)) return false;
    previous = version.version;
  }
  // The mandate in force and its history must agree: both absent, or the mandate equal to the last
  // entry. Whoever changes one must change the other.
  if (mandate_versions.empty() ? mandate.has_value()
                               : (!mandate || *mandate != mandate_versions.back())) {
    return false;
  }
  // Turn ids may repeat but not fall, over the whole log and not per chat: 3, 3, 4 passes, since a
  // reply shares its user message's id, and 4, 3 fails.
  std::uint64_t last_turn = 0;
  for (const auto& entry : messages) {
    if (!ids.contains(entry.conversation_id)) return false;
    if (entry.turn_id < 1 || entry.turn_id > kCounterBound - 1) return false;
    const std::size_t limit = entry.role == MessageRole::user ? kUserMessageLimit : kReplyLimit;
    if (!stored_text(entry.text, limit, memo)) return false;
    if (entry.turn_id < last_turn) return false;
    last_turn = entry.turn_id;
  }
  return true;
}

// The steps run in sequence, so a version 1 record passes through both. A version outside 1 to 3
// matches no step and is refused by valid() at the end.
std::optional<Saved> Saved::upgrade(Saved saved) {
  if (saved.schema_version == 1) {
    if (saved.mandate) {
      // A mandate that fails the input rules rejects the whole record. One that passes is
      // rewritten in safe form, because valid() accepts stored text in no other form.
      if (!checked_text(saved.mandate->text, kMandateLimit)) return std::nullopt;
      saved.mandate->text = safe_text(saved.mandate->text, kMandateLimit);
    }
    saved.mandate_versions.clear();
    if (saved.mandate) saved.mandate_versions.push_back(*saved.mandate);
    saved.messages.clear();
    saved.schema_version = 2;
  }
  if (saved.schema_version == 2) {
    // Puts everything into a single chat with id 1, which is also the default chat id of a message
    // read without one. The first user message supplies the title.
    saved.conversations = {first_chat(std::nullopt)};
    saved.active_conversation_id = 1;
    saved.next_conversation_id = 2;
    for (const auto& entry : saved.messages) {
      if (entry.role != MessageRole::user) continue;
      saved.conversations.front().title = chat_title(entry.text);
      saved.conversations.front().started = true;
      break;
    }
    saved.schema_version = 3;
  }
  auto policy = maker_risk::Policy::upgrade(std::move(saved.maker_risk));
  if (!policy) return std::nullopt;
  saved.maker_risk = std::move(*policy);
  // A record without a mode gets one from its list: the old default pair becomes "allListed", and
  // other lists stay an explicit selection.
  if (!saved.limits.allowed_asset_mode) {
    saved.limits.allowed_asset_mode = legacy_default_pair(saved.limits.allowed_assets)
                                          ? assets::AllowedAssetMode::allListed
                                          : assets::AllowedAssetMode::selected;
  }
  if (!saved.valid()) return std::nullopt;
  return saved;
}

// The entry's chat must exist and its turn id must not be lower than the last one logged, or
// valid() will refuse the state afterwards.
void Saved::message(ChatMessage entry) {
  for (auto& chat : conversations) {
    if (chat.id == entry.conversation_id) {
      chat.updated_at = now_ms();
      break;
    }
  }
  messages.push_back(std::move(entry));
  if (messages.size() > kMaxMessages) {
    // Removes just the excess from the front, so 201 messages lose the oldest one and the order is
    // kept.
    messages.erase(messages.begin(),
                   messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - kMaxMessages));
  }
}

// The table is built on first use and then shared. Its keys are the file format, so renaming one
// stops existing files from being read correctly.
const util::json::Record<Mandate>& json_record(util::json::Tag<Mandate>) {
  static const auto record = util::json::Record<Mandate>("Mandate")
                                 .required("version", &Mandate::version)
                                 .required("text", &Mandate::text);
  return record;
}

const util::json::Enum<MessageRole>& json_enum(util::json::Tag<MessageRole>) {
  static const util::json::Enum<MessageRole> table{{MessageRole::user, "user"},
                                                   {MessageRole::assistant, "assistant"}};
  return table;
}

const util::json::Record<Conversation>& json_record(util::json::Tag<Conversation>) {
  static const auto record = util::json::Record<Conversation>("Conversation")
                                 .optional("selection", &Conversation::selection)
                                 .required("id", &Conversation::id)
                                 .required("title", &Conversation::title)
                                 .optional("createdAt", &Conversation::created_at)
                                 .optional("updatedAt", &Conversation::updated_at)
                                 .defaulted("started", &Conversation::started);
  return record;
}

const util::json::Record<ChatMessage>& json_record(util::json::Tag<ChatMessage>) {
  // The chat id has a default so that messages saved before chats existed can still be read.
  static const auto record = util::json::Record<ChatMessage>("ChatMessage")
                                 .defaulted("conversationId", &ChatMessage::conversation_id)
                                 .required("turnId", &ChatMessage::turn_id)
                                 .required("role", &ChatMessage::role)
                                 .required("text", &ChatMessage::text)
                                 .defaulted("truncated", &ChatMessage::truncated);
  return record;
}

const util::json::Record<Saved>& json_record(util::json::Tag<Saved>) {
  // Fields that an older file may lack are defaulted or optional; upgrade() then brings the values
  // into line with the current rules.
  static const auto record =
      util::json::Record<Saved>("Saved")
          .required("schemaVersion", &Saved::schema_version)
          .defaulted("conversations", &Saved::conversations)
          .defaulted("activeConversationId", &Saved::active_conversation_id)
          .defaulted("nextConversationId", &Saved::next_conversation_id)
          .required("revision", &Saved::revision)
          .defaulted("withdrawnByYou", &Saved::withdrawn_by_you)
          .defaulted<OmittedWhenEmpty>("delistedAssets", &Saved::delisted_assets,
                                       util::json::Absent::omit)
          .defaulted("withdrawalRevision", &Saved::withdrawal_revision)
          .optional("mandate", &Saved::mandate)
          .required("limits", &Saved::limits)
          .defaulted("makerRisk", &Saved::maker_risk)
          .defaulted("mandateVersions", &Saved::mandate_versions)
          .defaulted("messages", &Saved::messages);
  return record;
}

}  // namespace agent::workflow
