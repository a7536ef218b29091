#pragma once

// The saved agent workflow of one exchange account: its chats and their message log, the standing
// mandate with its history, the hard limits, the maker risk policy, the revisions, the assets the
// user withdrew from the quote sheet and the assets that dropped out of the exchange's listing.
// The state is bounded (8 chats, 200 messages, 50 mandate versions, 256 withdrawn assets, 4 MiB),
// so it is always written whole. Turns, previews and proposals are never saved.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/configuration/selection.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/mandate.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/fwd.hpp"

namespace agent::workflow {

inline constexpr std::uint8_t kSavedVersion = 3;
inline constexpr std::size_t kMaxConversations = 8;
inline constexpr std::size_t kMaxMessages = 200;
inline constexpr std::size_t kMaxMandateVersions = 50;
inline constexpr std::size_t kMaxWithdrawnAssets = 256;
inline constexpr std::size_t kMaxFileBytes = 4'194'304;
// Counters and ids stay below this (2^53 - 1).
inline constexpr std::uint64_t kCounterBound = 9'007'199'254'740'991;

// The current time in milliseconds since the Unix epoch; none before the epoch.
std::optional<std::uint64_t> now_ms();

enum class MessageRole { user, assistant };

// Texts already found to be stored correctly (1 to `limit` characters, their own safe form), so
// that checking a record that differs from the last one in a few texts does not clean every text
// again. Holds at most a few records' worth of texts.
class StoredTextMemo {
 public:
  bool stored(std::string_view text, std::size_t limit);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Texts = std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::vector<std::pair<std::size_t, Texts>> known_;  // by limit
  std::size_t count_ = 0;
};

// One chat. Saved {"selection", "id", "title", "createdAt", "updatedAt", "started"}.
struct Conversation {
  std::optional<configuration::Selection> selection;  // none: the default selection applies
  std::uint64_t id = 0;
  std::string title;
  std::optional<std::uint64_t> created_at;  // ms since the epoch
  std::optional<std::uint64_t> updated_at;  // the last message or rename
  bool started = false;                     // its title was set by a first message or a rename

  bool operator==(const Conversation&) const = default;
};

// One message of the shared chat log; a user message and its reply share the turn id. Saved
// {"conversationId", "turnId", "role", "text", "truncated"}.
struct ChatMessage {
  std::uint64_t conversation_id = 1;
  std::uint64_t turn_id = 0;
  MessageRole role = MessageRole::user;
  std::string text;        // in safe form
  bool truncated = false;  // the reply was cut at its limit

  bool operator==(const ChatMessage&) const = default;
};

// The saved document, members in the order they are written.
struct Saved {
  std::uint8_t schema_version = kSavedVersion;
  std::vector<Conversation> conversations;
  std::uint64_t active_conversation_id = 0;
  std::uint64_t next_conversation_id = 0;
  std::uint64_t revision = 0;
  std::set<std::string> withdrawn_by_you;
  std::set<std::string> delisted_assets;  // left out of the file when empty
  std::uint64_t withdrawal_revision = 0;
  std::optional<Mandate> mandate;
  HardLimits limits;
  maker_risk::Policy maker_risk;
  std::vector<Mandate> mandate_versions;  // oldest first; the last is the mandate in force
  std::vector<ChatMessage> messages;      // oldest first

  // A fresh document: one chat "New chat" made now, revision 0, every listed asset allowed
  // (mode "allListed", none yet), the default maker risk policy.
  static Saved fresh();
  // What replaces a file that cannot be used: the fresh document at revision 1 with mode
  // "selected" and no allowed asset, so agents may quote nothing until limits are saved again.
  static Saved safe_reset();

  // Whether every bound and rule of the saved state holds; every write checks it first. The memo,
  // when given, remembers the texts it has checked.
  bool valid(StoredTextMemo* memo = nullptr) const;
  // A record read from a file lifted to the current version and checked; none when that fails.
  static std::optional<Saved> upgrade(Saved saved);

  // Appends a message to the log, moving its chat's "updatedAt" to now and keeping the newest
  // 200 messages.
  void message(ChatMessage entry);

  bool operator==(const Saved&) const = default;
};

const util::json::Record<Conversation>& json_record(util::json::Tag<Conversation>);
const util::json::Record<ChatMessage>& json_record(util::json::Tag<ChatMessage>);
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);
const util::json::Enum<MessageRole>& json_enum(util::json::Tag<MessageRole>);

}  // namespace agent::workflow
