#pragma once

// A sheet withdrawal that an agent proposed at the end of a chat reply. It only informs: nothing
// is withdrawn until the user confirms it with the turn id and the proposal's token.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace agent::workflow::chat_withdrawal
