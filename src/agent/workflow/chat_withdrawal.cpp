/*
 * Collects an agent's chat reply piece by piece and extracts a withdrawal proposal from its end.
 * Output gathers the raw text within a fixed bound, recognise then searches a finished reply for
 * the fenced block, and new_token supplies the random token that identifies a proposal.
 * Recognition works as a chain of refusals: the first rule that fails ends it with no result, so a
 * doubtful block stays ordinary reply text. Nothing here withdraws an asset.
 */
#include "agent/workflow/chat_withdrawal.hpp"

#include <array>
#include <set>

#include "agent/workflow/text.hpp"
#include "util/hex.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"
#include "util/text/utf8.hpp"

namespace agent::workflow::chat_withdrawal {
namespace {

constexpr std::size_t kShownLimit = 4'096;
// One character more than may be searched, so a kept text of this length is itself proof that the
// reply was too long.
constexpr std::size_t kKeptLimit = kShownLimit + 1;
constexpr std::size_t kMaxAssets = 256;
constexpr std::string_view kFence = "```sheet-withdraw";

// A trimmed one-line reason of 1 to 140 characters that is its own safe form.
bool withdrawal_reason_ok(const std::string& reason) {
  if (reason.empty() || text::trim(reason) != reason) return false;
  if (text::length(reason) > kWithdrawalReasonLimit) return false;
  for (std::size_t i = 0; i < reason.size();) {
    const auto sequence = util::text::decode_at(reason, i);
    if (sequence.length == 0) return false;
    const char32_t c = sequence.code_point;
    // Trimming looks only at the ends, so breaks inside the reason are caught here, including the
    // Unicode next-line, line and paragraph separators.
    if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
    i += sequence.length;
  }
  // The reason is refused, not repaired, when cleaning would alter it, so the user sees exactly
  // the words the agent gave.
  return safe_text(reason, kWithdrawalReasonLimit) == reason;
}

}  // namespace

Output::Output(Output&& other) noexcept
    : text_(std::move(other.text_)), length_(other.length_), overflowed_(other.overflowed_) {
  // A moved-from string can still hold its characters in its inline buffer, so the source is wiped
  // explicitly.
  other.wipe();
}

Output& Output::operator=(Output&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    length_ = other.length_;
    overflowed_ = other.overflowed_;
    other.wipe();
  }
  return *this;
}

Output::~Output() { wipe(); }

void Output::wipe() noexcept {
  // The whole capacity is overwritten, not just the current length, since longer text may have
  // stood there. The overflow flag is left alone because add calls this midway.
  util::wipe_bytes(text_.data(), text_.capacity());
  text_.clear();
  length_ = 0;
}

void Output::add(std::string_view piece) {
  if (overflowed_ || text::trim(piece).empty()) return;
  // Grow by copying into a buffer of the final size, so no unwiped copy is left behind.
  std::string grown;
  grown.reserve(text_.size() + 2 + piece.size());
  grown = text_;
  std::size_t length = length_;
  // The separating blank line, as far as it fits: the text never passes 4,097 characters.
  for (int i = 0; i < 2 && !grown.empty() && length < kKeptLimit; ++i) {
    grown += '\n';
    ++length;
  }
  const std::size_t room = length >= kKeptLimit ? 0 : kKeptLimit - length;
  const std::string_view kept = text::prefix(piece, room);
  grown += kept;
  length += text::length(kept);
  // With 4,090 characters held and a piece of 10, the blank line makes 4,092, five more characters
  // fit, and the length of 4,097 sets the flag.
  if (kept.size() < piece.size() || length > kShownLimit) overflowed_ = true;
  wipe();
  text_ = std::move(grown);
  length_ = length;
}

std::optional<Recognised> recognise(std::string_view reply,
                                    const std::function<bool(std::string_view)>& known) {
  if (text::length(reply) > kShownLimit) return std::nullopt;
  const std::size_t fence = reply.find(kFence);
  if (fence == std::string_view::npos || reply.find(kFence, fence + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (fence > 0 && reply[fence - 1] != '\n') return std::nullopt;
  const std::size_t body_start = fence + kFence.size();
  if (body_start >= reply.size() || reply[body_start] != '\n') return std::nullopt;
  // The search starts after the opening line feed, so that line feed can't also serve as the
  // closing one. The first closing fence counts, and further text after it refuses the block.
  const std::size_t close = reply.find("\n```", body_start + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view body = reply.substr(body_start + 1, close - body_start - 1);
  if (!text::trim(reply.substr(close + 4)).empty()) return std::nullopt;

  const auto parsed = util::json::ParsedText::parse(body);
  if (!parsed || parsed->has_repeats()) return std::nullopt;
  auto draft = util::json::decode<Draft>(*parsed);
  if (!draft) return std::nullopt;
  if (!withdrawal_reason_ok(draft->reason)) return std::nullopt;
  if (draft->assets.size() > kMaxAssets) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& asset : draft->assets) {
    if (!known(asset) || !seen.insert(asset).second) return std::nullopt;
  }
  // Both mismatches are refused: "all_this_app" with assets named, and "assets" with an empty or
  // omitted list.
  if ((draft->scope == WithdrawalScope::all_this_app) != draft->assets.empty()) return std::nullopt;

  std::string shown = safe_text(text::trim(reply.substr(0, fence)), kShownLimit);
  // The reason is copied before the draft is moved into the result; the other order would read a
  // moved-from string.
  if (shown.empty()) shown = draft->reason;
  return Recognised{std::move(*draft), std::move(shown)};
}

util::Result<std::string> new_token() {
  std::array<std::uint8_t, 16> bytes{};
  // A failed fill ends here, so the zeroed array is never encoded as a token.
  if (auto filled = util::random::fill(bytes); !filled) return util::fail(std::move(filled.error()));
  return util::hex::encode(bytes);
}

const util::json::Enum<WithdrawalScope>& json_enum(util::json::Tag<WithdrawalScope>) {
  static const util::json::Enum<WithdrawalScope> table{
      {WithdrawalScope::all_this_app, "all_this_app"}, {WithdrawalScope::assets, "assets"}};
  return table;
}

const util::json::Record<Draft>& json_record(util::json::Tag<Draft>) {
  static const auto record = util::json::Record<Draft>("Draft")
                                 .required("scope", &Draft::scope)
                                 .defaulted("assets", &Draft::assets)
                                 .required("reason", &Draft::reason);
  return record;
}

}  // namespace agent::workflow::chat_withdrawal
