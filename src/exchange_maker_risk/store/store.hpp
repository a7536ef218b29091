#pragma once

// The write receipts of the exchange's maker risk settings: one small JSON file per exchange
// account, holding the settings last accepted, the counter that every write takes its update id
// from, and the receipts of the latest writes with their states. A write is recorded here, in the
// state "unknown", before its request leaves the program; so a write whose outcome was lost is
// known after a crash or restart, and no further write is sent until a read has settled it.
//
// The store keeps nothing in memory between calls and takes no lock (the session calls it under
// its own). Every record read or written is checked whole (`Saved::valid`): a damaged or foreign
// file is refused, never repaired, and left on disk untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_maker_risk/session/write_state.hpp"
#include "exchange_maker_risk/settings.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange_maker_risk::store {

inline constexpr std::size_t kMaxFileBytes = 2'097'152;
inline constexpr std::size_t kMaxOperations = 32;
inline constexpr std::uint64_t kMaxCounter = 9'007'199'254'740'990;  // 2^53 - 2

struct Operation {
  Update update;  // exactly as sent, or about to be sent
  std::string key_id;  // the device key the write was sent under, 1 to 128 bytes
  session::WriteState state = session::WriteState::unknown;
  // For an unknown receipt: the version of the first read after it.
  std::optional<std::uint64_t> observed_version;

  // Unknown and not yet observed by a read: it blocks further writes.
  bool unresolved() const {
    return state == session::WriteState::unknown && !observed_version;
  }
};

struct Saved {
  std::uint8_t schema_version = 1;
  std::string account;
  std::uint64_t counter = 0;  // the last update id given out
  std::optional<Settings> last;
  std::vector<Operation> operations;  // oldest first, at most 32

  // The file's rules, against the account the caller asks for.
  bool valid(std::string_view account_id) const;
};

class Store {
 public:
  // The store of one exchange endpoint: `folder` joined with the hexadecimal SHA-256 of
  // `base_url`. Touches no file.
  Store(std::filesystem::path folder, std::string_view base_url);

  // The account's record; a fresh one, with a random first counter, when it has no file. Refusals:
  // "Exchange risk receipt storage unavailable", "Exchange risk receipt storage invalid".
  util::Result<Saved> load(std::string_view account_id) const;

  // Replaces the account's file atomically with the record (0600). Refusals: "Exchange risk
  // receipt storage invalid", "Could not save exchange risk receipt", "Could not protect exchange
  // risk receipt", "Exchange risk receipt storage full" (the old file stays), and "Could not sync
  // exchange risk receipt" (the new file is in place, perhaps not yet durable).
  util::Status save(const Saved& saved) const;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file_of(std::string_view account_id) const;

 private:
  std::filesystem::path folder_;
};

const util::json::Record<Operation>& json_record(util::json::Tag<Operation>);
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

}  // namespace exchange_maker_risk::store
