// The chats of the workflow: opening, switching, renaming and closing them, and their summaries.

#include <algorithm>

#include "agent/workflow/text.hpp"
#include "agent/workflow/workflow.hpp"
#include "util/text/utf8.hpp"

namespace agent::workflow {
namespace conversations_file {

// The chat counter may not reach this: 2^53 - 2.
constexpr std::uint64_t kChatIdBound = kCounterBound - 1;

// The words of a text joined by one space: split at every run of white space.
std::string collapse_white_space(std::string_view bytes) {
  // Space is written only when a later word arrives, so leading and trailing white space vanish: "
  // a \t b " becomes "a b".
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto sequence = util::text::decode_at(bytes, i);
    // Bytes that don't decode have length 0 and are copied unchanged as part of a word, advancing
    // by the decoder's skip.
    const std::size_t step = sequence.length ? sequence.length : sequence.skip;
    if (sequence.length && text::white_space(sequence.code_point)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(bytes.substr(i, step));
    }
    i += step;
  }
  return out;
}

// The pointer refers into the given document, so it must not be used after that document's chats
// change or are replaced.
const Conversation* find_chat(const Saved& saved, std::uint64_t id) {
  const auto it = std::ranges::find(saved.conversations, id, &Conversation::id);
  return it == saved.conversations.end() ? nullptr : &*it;
}

}  // namespace conversations_file

using namespace conversations_file;

// Edits only the copy it is given and makes the new chat active. Callers check the id bound first
// and write the copy afterwards.
void Workflow::open_chat(Saved& next) const {
  Conversation chat;
  chat.selection = default_selection_;
  // The chat takes the current number and the counter moves on, so closing a chat does not free
  // its id for another.
  chat.id = next.next_conversation_id++;
  chat.title = "New chat";
  chat.created_at = now_ms();
  chat.updated_at = chat.created_at;
  next.active_conversation_id = chat.id;
  next.conversations.push_back(std::move(chat));
}

util::Result<std::uint64_t> Workflow::new_conversation() {
  if (auto usable = limits(); !usable) return std::unexpected(std::move(usable.error()));
  if (saved().conversations.size() >= kMaxConversations) return util::fail(std::string(kEightChats));
  // The last id handed out is 2^53 - 3; the counter then stands at the bound and further chats are
  // refused.
  if (saved().next_conversation_id >= kChatIdBound) return util::fail(std::string(kChatCapacity));
  Saved next = saved();
  open_chat(next);
  // The id is read before the document is moved into the write.
  const std::uint64_t id = next.active_conversation_id;
  if (auto written = write_and_adopt(std::move(next)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return id;
}

util::Status Workflow::switch_conversation(std::uint64_t id) {
  if (auto usable = limits(); !usable) return util::fail(std::move(usable.error()));
  if (!find_chat(saved(), id)) return util::fail(std::string(kChatUnavailable));
  Saved next = saved();
  next.active_conversation_id = id;
  return write_and_adopt(std::move(next));
}

util::Status Workflow::rename_conversation(std::uint64_t id, std::string_view title) {
  if (auto usable = limits(); !usable) return util::fail(std::move(usable.error()));
  auto checked = checked_text(title, kTitleLimit);
  if (!checked) return util::fail(std::move(checked.error()));
  const std::string cleaned = safe_text(collapse_white_space(*checked), kTitleLimit);
  // Collapsing and cleaning can leave nothing of a title, so emptiness is tested on the result
  // rather than on the input.
  if (cleaned.empty()) return util::fail(std::string(kEnterTitle));
  if (!find_chat(saved(), id)) return util::fail(std::string(kChatUnavailable));
  Saved next = saved();
  for (Conversation& chat : next.conversations) {
    if (chat.id != id) continue;
    chat.title = cleaned;
    chat.started = true;
    chat.updated_at = now_ms();
  }
  return write_and_adopt(std::move(next));
}

// Reports what closing would interrupt without closing anything, so a caller can ask the user
// first. close_conversation applies the same checks through it.
util::Result<ConversationInfo> Workflow::close_requirement(std::uint64_t id) const {
  if (auto usable = limits(); !usable) return std::unexpected(std::move(usable.error()));
  const Conversation* chat = find_chat(saved(), id);
  if (!chat) return util::fail(std::string(kChatUnavailable));
  return conversation_info(*chat);
}

util::Status Workflow::close_conversation(std::uint64_t id, bool confirmed) {
  auto requirement = close_requirement(id);
  if (!requirement) return util::fail(std::move(requirement.error()));
  // Confirmation matters only when a turn is running or a preview is unapplied; an idle chat
  // closes without it.
  if (!confirmed && (requirement->running || requirement->has_unapplied_preview)) {
    return util::fail(std::string(kConfirmClose));
  }
  Saved next = saved();
  std::erase_if(next.conversations, [&](const Conversation& chat) { return chat.id == id; });
  std::erase_if(next.messages, [&](const ChatMessage& message) { return message.conversation_id == id; });
  // Closing the last chat opens a new one in the same write, so the document is not left without
  // an active chat. If no id remains, the close is refused and the old chat stays.
  if (next.conversations.empty()) {
    if (next.next_conversation_id >= kChatIdBound) return util::fail(std::string(kChatCapacity));
    open_chat(next);
  } else if (next.active_conversation_id == id) {
    // The last chat in the list takes over: with chats 1, 2 and 3 and 3 active, closing 3
    // activates 2. Closing an inactive chat leaves the active one as it is.
    next.active_conversation_id = next.conversations.back().id;
  }
  if (auto written = write_and_adopt(std::move(next)); !written) return written;
  // The turn state goes only after the write succeeded; dropping it earlier would leave a
  // surviving chat without its turn when the write fails.
  turns_.drop_conversation(id);
  return {};
}

ConversationInfo Workflow::conversation_info(const Conversation& chat) const {
  // The last two values come from the turns in memory, the others from the saved chat.
  return ConversationInfo{chat.selection,
                          chat.id,
                          chat.title,
                          chat.created_at,
                          chat.updated_at,
                          turns_.running(chat.id),
                          turns_.has_unapplied_preview(chat.id)};
}

std::optional<std::uint64_t> Workflow::running_conversation() const {
  for (const Conversation& chat : saved().conversations) {
    if (turns_.running(chat.id)) return chat.id;
  }
  return std::nullopt;
}

}  // namespace agent::workflow
