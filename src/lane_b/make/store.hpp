#pragma once

// The Make store: the Make lane's durable state for one exchange account and operating mode, one
// compact JSON file replaced whole on every save. Readers check and repair what they read (a
// restart makes every in-flight exchange action uncertain); writers give the record a fresh
// revision from the account's id counter (counter.hpp) and save it whole.
//
// Every other file of the account lies beside the store under the same stem: the id counter
// ("counter", "counter-lock"), the operation journal ("wire") and the withdrawal-pending marker
// ("withdrawal-pending"); their paths are the store path with its extension replaced.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/rfq/policy/state/state.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/json/fwd.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make::store {

using types::MakeError;

inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSubscriptions = 50;
inline constexpr std::size_t kMaxInbox = 500;
inline constexpr std::size_t kMaxOperations = 200;
// Revisions, counter values and idempotency keys stay below 2^53.
inline constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;

// One exchange operation shown to the user, with the subscription draft it publishes (none for
// other operations).
struct Operation {
  types::OperationView view;
  std::optional<types::SubscriptionDraft> subscription;

  bool operator==(const Operation&) const = default;
};
const util::json::Record<Operation>& json_record(util::json::Tag<Operation>);

// The store record; a default-constructed one is the record that a missing file yields.
struct Saved {
  std::optional<types::SettingsDraft> settings_draft;
  // The pricing-policy state in its own JSON form; a file without `policy` (as every store written
  // before the policy had its record) reads as the empty state. Always written.
  agent::rfq::policy::state::State policy;
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::uint64_t configuration_revision = 0;
  types::MakeSettings settings;
  bool limits_chosen = false;
  std::optional<std::uint64_t> reviewed_configuration;
  std::optional<std::uint64_t> activated_configuration;
  types::Subscriptions subscriptions;  // by id, at most 50
  types::Inbox inbox;                  // by RFQ id, at most 500
  std::vector<Operation> operations;   // oldest first, at most 200
  std::map<std::string, std::uint64_t> server_subscription_versions;

  bool operator==(const Saved&) const = default;
};
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

// <data directory>/<mode folder>/<lower-case hex SHA-256 of the identity>.json, the mode folder
// being "real", "mock" or "devFake". Pure.
std::filesystem::path path(const std::filesystem::path& data_directory, types::Flavor flavor,
                           std::string_view identity);

// Reads, checks and repairs the store. A missing file gives the default record; loading never
// writes. storageUnavailable when the file exists but cannot be opened or read; corruptStore when
// it is larger than 8 MiB, is not valid JSON of this format (unknown or repeated keys included),
// or fails a check or repair, the policy state's `rebuild` among them.
std::expected<Saved, MakeError> load(const std::filesystem::path& path);

// Writes the record whole (compact, keys in declaration order) through a temporary file, after
// making the folder (and missing parents) private. storageUnavailable on every failure, including
// a record larger than 8 MiB; the previous file stays unless only the final folder flush failed.
// Leaves `revision` as it is.
std::expected<void, MakeError> save(const std::filesystem::path& path, const Saved& saved);

// The sequence every writer of a changed record follows: the next number of the account's id
// counter (drawn off the runtime threads) becomes `revision`, then the record is saved. A counter
// failure writes nothing.
boost::asio::awaitable<std::expected<void, MakeError>> save_new_revision(
    util::async::Runtime& runtime, std::filesystem::path path, Saved& saved);

// Whether some operation on `resource_id` is in flight or unknown.
bool open_operation(const Saved& saved, std::string_view resource_id);

// Removes the unsent operations on `resource_id`; the others keep their order.
void remove_unsent(Saved& saved, std::string_view resource_id);

}  // namespace lane_b::make::store
