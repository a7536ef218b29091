/*
 * Opens chat and preview turns, gathers the agent's output into them, rebuilds them from the saved
 * message log and writes them as JSON for the page. start_turn saves the user's message before the
 * turn exists in memory; plan_text then grows the plan and, for conversations, a raw copy in
 * captured_, while set_preview attaches the preview that a successful preview run must have.
 * turns_ stays in ascending id because new ids count up from last_turn_id_ and rebuild goes
 * through an ordered map; trimming and the search for the last request rely on that order.
 */
#include "agent/workflow/turns.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/text.hpp"
#include "util/json/json.hpp"
#include "util/text/utf8.hpp"

namespace agent::workflow {
namespace turns_detail {

// The last turn id a new turn may follow: the new id stays at or below 2^53 - 2.
constexpr std::uint64_t kLastOpenable = kCounterBound - 2;

struct CodePoint {
  // A byte offset into the text, not a code point index, so it can be passed to substr directly.
  std::size_t at;
  char32_t value;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  // The byte count is an upper bound, as a code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::text::decode_at(text, i);
    // A malformed byte stands for itself and is never a sentence end or white space.
    out.push_back({i, sequence.length == 0 ? char32_t{0xFFFD} : sequence.code_point});
    i += sequence.length == 0 ? sequence.skip : sequence.length;
  }
  return out;
}

// A plan that hit its limit ends at a sentence end in its second half, else before its last white
// space, without trailing white space.
std::string cut_at_boundary(const std::string& plan) {
  // Two examples: "Buy A now. Hold" has 15 bytes and its full stop at 9, in the second half, so it
  // becomes "Buy A now.". "Buy A. Hold B now" has 17 bytes and its full stop at 5, too early, so
  // it is cut at the last space and becomes "Buy A. Hold B".
  const auto points = code_points(plan);
  std::optional<std::size_t> cut;
  for (std::size_t i = points.size(); i-- > 0;) {
    if (points[i].at * 2 < plan.size()) break;
    const char32_t c = points[i].value;
    if (c != '.' && c != '!' && c != '?') continue;
    // White space or the end of the text must follow, so the point in "1.5" does not end a
    // sentence.
    if (i + 1 == points.size() || text::white_space(points[i + 1].value)) {
      // Adding 1 keeps the mark itself; all three marks are one byte long in UTF-8.
      cut = points[i].at + 1;
      break;
    }
  }
  if (!cut) {
    // Stays 0 when there is no white space either, which gives an empty result.
    cut = 0;
    for (std::size_t i = points.size(); i-- > 0;) {
      if (text::white_space(points[i].value)) {
        cut = points[i].at;
        break;
      }
    }
  }
  return std::string(text::trim(std::string_view(plan).substr(0, *cut)));
}

// Keeps each chat's newest turns; `turns` is in ascending id.
void keep_recent(std::vector<ChatTurn>& turns) {
  std::map<std::uint64_t, std::size_t> newer;  // chat -> its turns seen so far, from the newest
  std::vector<ChatTurn> kept;
  kept.reserve(turns.size());
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    // Counting runs from the newest turn back, so a chat with 12 turns loses its two oldest and
    // other chats are not affected.
    if (++newer[turn->conversation_id] <= kTurnsPerChat) kept.push_back(std::move(*turn));
  }
  // kept holds the newest turn first; reading it backwards restores ascending ids.
  turns.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

void write_proposal(util::json::Writer& w, const chat_withdrawal::WithdrawalProposal& proposal,
                    bool stale) {
  w.begin_object();
  w.key("scope");
  util::json::Codec<chat_withdrawal::WithdrawalScope>::write(proposal.scope, w);
  w.key("assets");
  w.begin_array();
  for (const auto& asset : proposal.assets) w.string(asset);
  w.end_array();
  w.key("reason");
  w.string(proposal.reason);
  w.key("token");
  w.string(proposal.token);
  w.key("stale");
  w.boolean(stale);
  w.key("requested");
  w.boolean(proposal.requested);
  w.end_object();
}

}  // namespace turns_detail

// --- The page's form --------------------------------------------------------------------------

void write_turn(util::json::Writer& w, const ChatTurn& turn, std::uint64_t revision,
                bool workflow_error) {
  w.begin_object();
  w.key("withdrawalProposal");
  if (turn.withdrawal_proposal) {
    // Staleness is worked out at each write and never stored, so a proposal turns stale on the
    // page as soon as the revision moves or a workflow error stands.
    turns_detail::write_proposal(w, *turn.withdrawal_proposal,
                   workflow_error || turn.withdrawal_proposal->revision != revision);
  } else {
    w.null();
  }
  w.key("previewStale");
  w.boolean(turn.preview && turn.preview->revision != revision);
  w.key("conversationId");
  w.unsigned_integer(turn.conversation_id);
  w.key("kind");
  util::json::Codec<TurnKind>::write(turn.kind, w);
  w.key("planTruncated");
  w.boolean(turn.plan_truncated);
  w.key("mandateText");
  if (turn.mandate_text) {
    w.string(*turn.mandate_text);
  } else {
    w.null();
  }
  w.key("id");
  w.unsigned_integer(turn.id);
  w.key("user");
  w.string(turn.user);
  w.key("plan");
  w.string(turn.plan);
  w.key("preview");
  if (turn.preview) {
    w.value(turn.preview->to_json());
  } else {
    w.null();
  }
  w.key("state");
  util::json::Codec<TurnState>::write(turn.state, w);
  w.key("appliedVersion");
  if (turn.applied_version) {
    w.unsigned_integer(*turn.applied_version);
  } else {
    w.null();
  }
  w.key("outcome");
  if (turn.outcome) {
    w.string(runner::outcome_name(*turn.outcome));
  } else {
    w.null();
  }
  w.end_object();
}

// Goes through write_turn, so the value and the written text cannot drift apart in content.
nlohmann::json turn_json(const ChatTurn& turn, std::uint64_t revision, bool workflow_error) {
  util::json::ValueWriter w;
  write_turn(w, turn, revision, workflow_error);
  return w.take();
}

// --- Opening and collecting -------------------------------------------------------------------

util::Result<std::uint64_t> Turns::start_turn(AccountWorkflow& account, std::string_view text,
                                              bool preview) {
  auto checked = checked_text(text, kUserMessageLimit);
  if (!checked) return util::fail(std::move(checked.error()));
  std::string request = safe_text(*checked, kUserMessageLimit);
  // Only a gate: the limits are not used here, but no turn opens while they cannot be had.
  if (auto usable = account.limits(); !usable) return util::fail(std::move(usable.error()));
  if (last_turn_id_ > turns_detail::kLastOpenable) return util::fail(std::string(kConversationCapacity));

  // last_turn_id_ moves only after the save succeeds, so a failed save uses up no id.
  const std::uint64_t id = last_turn_id_ + 1;
  Saved next = account.saved();
  const std::uint64_t chat = next.active_conversation_id;
  for (auto& conversation : next.conversations) {
    // Only the first message names a chat; later ones find it started and leave the title alone.
    if (conversation.id == chat && !conversation.started) {
      conversation.title = chat_title(request);
      conversation.started = true;
    }
  }
  next.message(ChatMessage{chat, id, MessageRole::user, request, false});
  if (auto written = account.persist(next); !written) return util::fail(std::move(written.error()));
  // The revision the user's message was saved under; a withdrawal proposal from this turn is bound
  // to it.
  const std::uint64_t start_revision = next.revision;
  account.adopt(std::move(next));

  last_turn_id_ = id;
  ChatTurn turn;
  turn.id = id;
  turn.conversation_id = chat;
  turn.state = preview ? TurnState::previewing : TurnState::replying;
  turn.kind = preview ? TurnKind::preview : TurnKind::conversation;
  turn.user = std::move(request);
  turn.start_revision = start_revision;
  turns_.push_back(std::move(turn));
  turns_detail::keep_recent(turns_);
  return id;
}

// Stricter than a chat turn: besides usable limits it needs at least one allowed asset. The
// repeated request is copied out of the old turn, because start_turn then changes the vector
// holding it.
util::Result<std::uint64_t> Turns::preview(AccountWorkflow& account, std::string_view text) {
  std::string request(text);
  if (text::trim(text).empty()) {
    const std::uint64_t chat = account.saved().active_conversation_id;
    const auto last = std::ranges::find_if(turns_.rbegin(), turns_.rend(), [&](const ChatTurn& t) {
      return t.conversation_id == chat;
    });
    if (last == turns_.rend()) return util::fail(std::string(kSendMessageFirst));
    request = last->user;
  }
  auto limits = account.limits();
  if (!limits) return util::fail(std::move(limits.error()));
  if (limits->allowed_assets.empty()) return util::fail(std::string(kChooseAllowedAssets));
  return start_turn(account, request, true);
}

// Pieces for an ended or unknown turn, blank pieces and anything after the first truncation are
// dropped, so a truncated plan stays as it was cut.
void Turns::plan_text(std::uint64_t turn_id, std::string_view piece) {
  const auto turn = std::ranges::find_if(turns_, [&](const ChatTurn& t) {
    return t.id == turn_id &&
           (t.state == TurnState::replying || t.state == TurnState::previewing);
  });
  if (turn == turns_.end() || turn->plan_truncated || text::trim(piece).empty()) return;
  // Captured before cleaning, because finish searches the raw reply for a withdrawal block.
  if (turn->kind == TurnKind::conversation) captured_[turn_id].add(piece);

  const std::size_t limit = turn->kind == TurnKind::conversation ? kReplyLimit : kPlanLimit;
  std::string joined = turn->plan;
  if (!joined.empty()) joined += "\n\n";
  // One code point beyond the limit is kept so that an overflow shows: with a limit of 900, a
  // plain piece of 950 leaves 901 and counts as truncated. The two line feeds between pieces count
  // towards the limit as well.
  joined += safe_text(piece, limit + 1);
  // The raw length is tested too, since cleaning and trimming can bring an overlong piece back
  // within the limit and hide that text was lost.
  turn->plan_truncated = text::length(joined) > limit || text::length(piece) > limit;
  turn->plan = safe_text(joined, limit);
  if (turn->plan_truncated) turn->plan = turns_detail::cut_at_boundary(turn->plan);
}

// Accepted only while the turn is previewing, so a late result cannot alter a finished turn. A
// second call during the run replaces the first preview.
util::Status Turns::set_preview(std::uint64_t turn_id, Preview preview) {
  const auto turn = std::ranges::find_if(turns_, [&](const ChatTurn& t) {
    return t.id == turn_id && t.state == TurnState::previewing;
  });
  if (turn == turns_.end()) return util::fail(std::string(kPreviewNotActive));
  turn->preview = std::move(preview);
  return {};
}

// Looks the turn up by id alone, whatever its state, and returns a copy.
util::Result<Preview> Turns::approved(std::uint64_t turn_id) const {
  const auto turn = std::ranges::find(turns_, turn_id, &ChatTurn::id);
  if (turn == turns_.end() || !turn->preview) return util::fail(std::string(kPreviewUnavailable));
  return *turn->preview;
}

// --- Binding and chats ------------------------------------------------------------------------

void Turns::clear() {
  turns_.clear();
  captured_.clear();  // each reply wipes its text as it goes
}

// A run still going can end normally afterwards; finish just finds no reply and, unless later
// pieces were captured, looks for no withdrawal.
void Turns::forget_replies() { captured_.clear(); }

void Turns::rebuild(const Saved& saved) {
  std::map<std::uint64_t, ChatTurn> rebuilt;
  for (const auto& message : saved.messages) {
    // Only ever raised, and taken from every message, including those of turns dropped below, so a
    // new turn cannot reuse a saved id.
    last_turn_id_ = std::max(last_turn_id_, message.turn_id);
    // The first message of a turn creates it and the other side's message fills in the rest, so
    // the two may come in either order.
    auto [at, created] = rebuilt.try_emplace(message.turn_id);
    ChatTurn& turn = at->second;
    if (created) {
      turn.id = message.turn_id;
      turn.conversation_id = message.conversation_id;
      turn.state = TurnState::restored;
      turn.kind = TurnKind::conversation;
      turn.start_revision = saved.revision;
    }
    if (message.role == MessageRole::user) {
      turn.user = message.text;
    } else {
      turn.plan = message.text;
      turn.plan_truncated = message.truncated;
    }
  }
  turns_.clear();
  captured_.clear();
  for (auto& [id, turn] : rebuilt) {
    // A turn whose user text is absent from the log is left out, as there would be no request to
    // show or repeat.
    if (!turn.user.empty()) turns_.push_back(std::move(turn));
  }
  turns_detail::keep_recent(turns_);
}

void Turns::drop_conversation(std::uint64_t conversation_id) {
  std::erase_if(turns_, [&](const ChatTurn& t) { return t.conversation_id == conversation_id; });
  // Runs after the turns are erased, since a captured reply is kept only if its turn still exists.
  std::erase_if(captured_, [&](const auto& entry) {
    return std::ranges::find(turns_, entry.first, &ChatTurn::id) == turns_.end();
  });
}

bool Turns::running(std::uint64_t conversation_id) const {
  return std::ranges::any_of(turns_, [&](const ChatTurn& t) {
    return t.conversation_id == conversation_id && t.running();
  });
}

bool Turns::has_unapplied_preview(std::uint64_t conversation_id) const {
  return std::ranges::any_of(turns_, [&](const ChatTurn& t) {
    // A stale preview counts too, as does one whose run failed after storing it. Restored turns do
    // not, because rebuild brings back no preview.
    return t.conversation_id == conversation_id && t.preview && !t.applied_version;
  });
}

const util::json::Enum<TurnState>& json_enum(util::json::Tag<TurnState>) {
  // Built once, on the first call; the strings are what write_turn puts under "state".
  static const util::json::Enum<TurnState> table{
      {TurnState::replying, "replying"},   {TurnState::previewing, "previewing"},
      {TurnState::applying, "applying"},   {TurnState::answered, "answered"},
      {TurnState::ready, "ready"},         {TurnState::applied, "applied"},
      {TurnState::failed, "failed"},       {TurnState::cancelled, "cancelled"},
      {TurnState::restored, "restored"}};
  return table;
}

const util::json::Enum<TurnKind>& json_enum(util::json::Tag<TurnKind>) {
  static const util::json::Enum<TurnKind> table{{TurnKind::conversation, "conversation"},
                                                {TurnKind::preview, "preview"}};
  return table;
}

}  // namespace agent::workflow
