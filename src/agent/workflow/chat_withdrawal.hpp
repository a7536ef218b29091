#pragma once

// A sheet withdrawal that an agent proposed at the end of a chat reply. It only informs: nothing
// is withdrawn until the user confirms it with the turn id and the proposal's token.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::workflow::chat_withdrawal {

// Every quote sheet this application posted, or only the sheets of the listed assets.
enum class WithdrawalScope { all_this_app, assets };

struct WithdrawalProposal {
  std::vector<std::string> assets;  // in the proposal's order; empty for all_this_app
  std::string reason;
  std::string token;                // 32 lower-case hexadecimal characters
  std::uint64_t revision = 0;       // the workflow revision at which the turn started
  WithdrawalScope scope = WithdrawalScope::assets;
  bool stale = false;
  bool requested = false;           // consumed; final

  bool operator==(const WithdrawalProposal&) const = default;
};

// The raw reply of a running chat turn, as the agent printed it: its non-blank pieces joined by
// one blank line, kept to 4,097 characters. Once it overflows it stops growing and is never
// searched for a block. Wiped when dropped: it may hold what the line cleaner would redact.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  ~Output();

  void add(std::string_view piece);
  const std::string& text() const { return text_; }
  bool overflowed() const { return overflowed_; }

 private:
  void wipe() noexcept;

  std::string text_;
  std::size_t length_ = 0;  // code points in text_
  bool overflowed_ = false;
};

// The body of a "sheet-withdraw" block: {"scope", "assets" (may be left out), "reason"}.
struct Draft {
  WithdrawalScope scope = WithdrawalScope::assets;
  std::vector<std::string> assets;
  std::string reason;

  bool operator==(const Draft&) const = default;
};

// A block found at the end of a reply, and the reply the user sees instead: the text before the
// block in safe form, or the reason when nothing stands before it.
struct Recognised {
  Draft draft;
  std::string shown;
};

// Finds the one "```sheet-withdraw" block that ends a reply of at most 4,096 characters, under
// strict rules: the fence opens a line and is followed directly by a line feed, the body closes
// with a line feed and "```", only white space follows, the body reads, the reason is one trimmed
// line of 1 to 140 characters in safe form, at most 256 distinct assets each `known`, and the
// asset list empty exactly for scope "all_this_app". None when any rule fails.
std::optional<Recognised> recognise(std::string_view reply,
                                    const std::function<bool(std::string_view)>& known);

// A new proposal token: 128 random bits as 32 lower-case hexadecimal characters.
util::Result<std::string> new_token();

const util::json::Record<Draft>& json_record(util::json::Tag<Draft>);
const util::json::Enum<WithdrawalScope>& json_enum(util::json::Tag<WithdrawalScope>);

}  // namespace agent::workflow::chat_withdrawal
