#pragma once

// The two text rules of the agent workflow. The strategy-text check refuses what a user may not
// type into a chat, a chat title or a Take description; the safe form cleans and bounds every text
// the workflow shows, stores or puts into a prompt (chat titles, messages, replies, plans, mandates,
// withdrawal reasons). Both rest on agent::sanitize::clean_line. Lengths are counted in code points.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace agent::workflow {

inline constexpr std::string_view kCredentialText =
    "Keep credentials, personal details, paths and URLs out of strategy text";

// The text without leading and trailing white space, or a refusal: "Use 1–{maximum} characters
// without terminal controls" for an empty or longer text and for a control character other than
// tab and line feed (a carriage return too); kCredentialText when a line would lose part of itself
// to the line cleaner.
util::Result<std::string> checked_text(std::string_view text, std::size_t maximum);

// The text cleaned line by line, with at most two blank lines in a row, ending after the first line
// the cleaner redacted, cut at `limit` code points (line feeds included) and trimmed. Never fails.
std::string safe_text(std::string_view text, std::size_t limit);

// The mandate a turn's plan becomes: "User instruction: {request}\nPlan: {plan}" in safe form with
// the mandate limit.
std::string mandate_text(std::string_view request, std::string_view plan);

// A chat's title from a text: "New chat" for an empty text, else the safe form of its first line
// with the title limit.
std::string chat_title(std::string_view text);

// Limits of the workflow's texts, in code points.
inline constexpr std::size_t kUserMessageLimit = 1'000;
inline constexpr std::size_t kTitleLimit = 48;
inline constexpr std::size_t kMandateLimit = 2'000;
inline constexpr std::size_t kReplyLimit = 4'096;
inline constexpr std::size_t kPlanLimit = 900;
inline constexpr std::size_t kWithdrawalReasonLimit = 140;

// Helpers shared by the workflow's checks.
namespace text {
// The number of code points of well-formed UTF-8 (malformed bytes count one each).
std::size_t length(std::string_view text);
// Unicode white space (ICU's White_Space property).
bool white_space(char32_t c);
// The text without leading and trailing white space.
std::string_view trim(std::string_view text);
// The first `count` code points of the text (all of it when shorter).
std::string_view prefix(std::string_view text, std::size_t count);
}  // namespace text

}  // namespace agent::workflow
