#pragma once

// The operation journal: the Make lane's write-ahead record of its maker mutations for one
// exchange account, in "<stem>.wire" beside the Make store. Every mutation is written with its
// exact request body and update id in phase "inFlight" before it is sent, and its outcome after
// the reply, so that after a restart (which turns "inFlight" into "unknown") recovery can settle
// it, if need be by sending the same body again. It also holds the one journaled change of the
// maker's live-quote capacity and three tables of counters.
//
// Every change rewrites the whole file (compact JSON, at most 8 MiB, through a temporary file of
// mode 0600) and reaches memory only once written. The journal is not locked by itself: its owner
// (the account's exchange action controller) runs every operation under its one-permit lock, and
// callers that also change the Make store lock the store first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/gateway/settings/maker_settings.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/json/fwd.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make::journal {

using types::MakeError;
using types::OperationPhase;

inline constexpr std::size_t kMaxMutations = 200;
inline constexpr std::size_t kMaxCounterKeys = 500;
inline constexpr std::size_t kMaxCounterKey = 128;

// A JSON value held by shared reference: request bodies and receipts never change once recorded.
// Null means none.
using Value = std::shared_ptr<const nlohmann::json>;

// One journaled maker mutation.
struct Mutation {
  std::uint64_t update_id = 0;
  std::string account;  // the exchange account it was sent for
  std::string key_id;   // the device key it was sent under
  std::string kind;     // the schema name of `payload`: "custom_subscription", "custom_quote_…"
  Value payload;        // the request body exactly as built (never null in a journal)
  OperationPhase phase = OperationPhase::inFlight;
  agent::rfq::limits::Usd hold_usd;  // what the limit book holds for it; zero when nothing
  Value receipt;                     // the exchange's acknowledgment; null until recorded

  // Equal fields, the JSON values compared by value.
  bool operator==(const Mutation& other) const;

  // The replay rebuild: the gateway command that sends the same body again with the same update
  // id. corruptStore when the body fails its kind's schema, its `update_id` is not this entry's,
  // or the kind is not one of the five maker kinds.
  std::expected<exchange::custom::gateway::Command, MakeError> command() const;
};
const util::json::Record<Mutation>& json_record(util::json::Tag<Mutation>);

// How a capacity change was settled under a device key that replaced the one it was sent with.
struct SettingsResolution {
  std::string replacement_key_id;
  exchange::custom::gateway::settings::MakerSettings observed;

  bool operator==(const SettingsResolution&) const = default;
};
const util::json::Record<SettingsResolution>& json_record(
    util::json::Tag<SettingsResolution>);

// The journaled change of the maker's live-quote capacity.
struct SettingsMutation {
  std::string account;
  std::string key_id;
  exchange::custom::gateway::settings::MakerSettingsUpdate request;
  OperationPhase phase = OperationPhase::inFlight;
  std::optional<exchange::custom::gateway::settings::MakerSettingsAck> receipt;
  std::optional<SettingsResolution> resolution;

  // In flight or unknown, and not resolved.
  bool pending() const;

  bool operator==(const SettingsMutation&) const = default;
};
const util::json::Record<SettingsMutation>& json_record(util::json::Tag<SettingsMutation>);

// Counts by key, in ascending byte order of the keys.
using Counts = std::map<std::string, std::uint64_t>;

// The file's content (its schema version is always 1).
struct Saved {
  std::uint32_t schema_version = 1;
  std::vector<Mutation> mutations;  // by index; entries are overwritten in place, never moved
  Counts pricing_calls;             // pricing runs started, by RFQ id
  std::optional<SettingsMutation> settings_update;
  Counts capacity_refusals;  // live-quote-limit refusals, by RFQ id
  Counts cancelled_closed;   // pricing runs cancelled because their request closed, by reason

  bool operator==(const Saved&) const = default;
};
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

// Writes `content` as the file's whole new content; storageUnavailable on any failure (content
// over 8 MiB included), the earlier file then staying in place unless only the final folder
// flush failed.
std::expected<void, MakeError> persist(const std::filesystem::path& path, const Saved& content);

class Journal {
 public:
  // Reads the journal at `path` (the store path with the extension "wire"): an empty journal when
  // the file does not exist (nothing is written); storageUnavailable when it exists but cannot be
  // read; corruptStore when it is larger than 8 MiB, not of this format, or fails a check. Entries
  // "inFlight" are read as "unknown" (written so with the next change).
  static std::expected<Journal, MakeError> open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const Saved& content() const { return content_; }
  const std::vector<Mutation>& mutations() const { return content_.mutations; }

  // A new update id from the account's id counter (drawn off the runtime threads). The number is
  // used up even when the caller then inserts nothing.
  boost::asio::awaitable<std::expected<std::uint64_t, MakeError>> allocate(
      util::async::Runtime& runtime);

  // Records a mutation about to be sent, in phase "inFlight", and returns its index. While fewer
  // than 200 entries exist it is appended; at 200 it overwrites the first settled quote entry, or
  // else the first settled subscription entry that is superseded (a later settled entry of the
  // same exchange subscription exists, or it is a failed creation that never got an exchange id)
  // and whose operation in the Make store (`store_operations`, matched by idempotency key) is not
  // still open. Uncertain entries and the newest settled entry of each exchange subscription are
  // never overwritten. capacity when nothing may be overwritten; invalidInput for a command that
  // is not a maker mutation, whose body cannot be built or fails its schema, whose update id is
  // already in the journal, or with an empty account or key id.
  std::expected<std::size_t, MakeError> insert(std::string_view account, std::string_view key_id,
                                               const exchange::custom::gateway::Command& command,
                                               agent::rfq::limits::Usd hold,
                                               std::span<const store::Operation> store_operations);

  // Sets an entry's phase and receipt (none clears an earlier one). invalidInput for an index
  // out of range.
  std::expected<void, MakeError> finish(std::size_t index, OperationPhase phase, Value receipt);

  // The capacity change to send: the pending one unchanged (nothing drawn or written) when it has
  // the same account, key and value; otherwise a new one with a new update id. unavailable while a
  // different change is pending; invalidInput when the value fails the update's schema (the drawn
  // number stays used).
  boost::asio::awaitable<
      std::expected<exchange::custom::gateway::settings::MakerSettingsUpdate, MakeError>>
  begin_settings(util::async::Runtime& runtime, std::string account, std::string key_id,
                 std::uint64_t max_live_quotes);

  // Records the outcome of the capacity change just sent. invalidInput without a change, for a
  // receipt that does not acknowledge its request, or for a settled phase on a resolved change.
  std::expected<void, MakeError> finish_settings(
      OperationPhase phase,
      std::optional<exchange::custom::gateway::settings::MakerSettingsAck> receipt);

  // Settles a pending capacity change by what the exchange shows under a replacement device key.
  std::expected<void, MakeError> resolve_replaced_settings(
      std::string_view account, std::string_view replacement_key_id,
      const exchange::custom::gateway::settings::MakerSettings& observed);

  // Counts one pricing run started for an RFQ, or one live-quote-limit refusal of one. Keys are 1
  // to 128 bytes (storageUnavailable otherwise). At 500 keys a new key is not counted (and nothing
  // is written); keys already present keep counting.
  std::expected<void, MakeError> record_pricing_call(std::string_view rfq_id);
  std::expected<void, MakeError> record_capacity_refusal(std::string_view rfq_id);

  // Counts one pricing run cancelled because its request closed: "filled", "expired", "rejected",
  // "cancelled" or "not resent" (storageUnavailable for any other text).
  std::expected<void, MakeError> record_closed(std::string_view reason);

 private:
  Journal(std::filesystem::path path, Saved content)
      : path_(std::move(path)), content_(std::move(content)) {}

  // The common writing rule: the content with one part replaced is written, and only then kept.
  template <typename Part>
  std::expected<void, MakeError> replace(Part Saved::*part, Part changed);
  std::expected<void, MakeError> count(Counts Saved::*table, std::string_view key);

  std::filesystem::path path_;
  Saved content_;
};

// Records a pending subscription operation in the Make store's operation list (the store is
// changed in place; the caller saves it): first drops the unsent operations of the subscription
// (that removal stands even when a later step fails), then appends an "unsent" operation with a
// new random id, the next counter number of `store_path` as idempotency key, the subscription's id
// and version and a copy of its reviewed draft. capacity when 200 operations remain;
// storageUnavailable when the random source or the counter fails.
boost::asio::awaitable<std::expected<void, MakeError>> record_operation(
    util::async::Runtime& runtime, store::Saved& store, types::SubscriptionView subscription,
    types::OperationKind kind, std::filesystem::path store_path);

}  // namespace lane_b::make::journal
