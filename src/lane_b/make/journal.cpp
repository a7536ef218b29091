/*
 * Keeps a durable record of the commands meant for the exchange, so that a restart still knows
 * which of them have no confirmed outcome. A command is inserted as in flight, and finish later
 * sets its phase and receipt through the index insert returned; a change of the maker settings
 * follows the same path in a single entry of its own. Journal's changes go through replace, which
 * writes the whole content to the file and takes the change back in memory if the write fails.
 * Opening validates the content by the rules the writers keep and turns in-flight entries into
 * unknown ones. The counters share the file, while record_operation works on the separate store
 * and ties its operations to journal entries by number.
 */
#include "lane_b/make/journal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/rfq/limits/usd_json.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "lane_b/make/counter.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/ids.hpp"
#include "util/json/json.hpp"
#include "util/json/strict_value.hpp"

namespace lane_b::make::journal {
namespace {

namespace gateway = exchange::custom::gateway;
using types::ErrorCode;
using util::json::Absent;
using util::json::Record;
using util::json::Tag;

// The closed set of reasons, used when counting and when reading. Removing one would make a file
// that holds its counter read as corrupt.
constexpr std::array<std::string_view, 5> kClosureReasons{"filled", "expired", "rejected",
                                                          "cancelled", "not resent"};

std::unexpected<MakeError> corrupt() { return std::unexpected(types::corrupt_store()); }
std::unexpected<MakeError> unavailable() { return std::unexpected(types::storage_unavailable()); }
std::unexpected<MakeError> invalid() { return std::unexpected(types::invalid_input()); }

// The reason "filled" becomes the key "cancelled: closed (filled)".
std::string closure_key(std::string_view reason) {
  return "cancelled: closed (" + std::string(reason) + ")";
}

// A JSON value held by shared reference; no key may repeat inside it. With `NullIsNone`, JSON
// null reads as none (and none is written as null); otherwise every value is held.
template <bool NullIsNone>
struct ValueCodec {
  using value_type = Value;
  // Used in both forms by Mutation: the payload keeps a JSON null as a value, which its schema
  // check then judges, while a null receipt reads as no receipt.
  static bool read(const nlohmann::json& in, Value& out, util::json::ReadContext& cx) {
    if (NullIsNone && in.is_null()) {
      out.reset();
      return true;
    }
    nlohmann::json value;
    if (!util::json::StrictValueCodec::read(in, value, cx)) return false;
    out = std::make_shared<const nlohmann::json>(std::move(value));
    return true;
  }
  static void write(const Value& value, util::json::Writer& w) {
    if (value) {
      w.value(*value);
    } else {
      w.null();
    }
  }
};

// A counter table; refuses a repeated key. An empty table "holds nothing" (left out where the
// record says so).
struct CountsCodec : util::json::KeyedMapCodec<util::json::Codec<std::uint64_t>> {
  // Lets the record leave out cancelledClosed when nothing has been counted.
  static bool holds_nothing(const Counts& counts) { return counts.empty(); }
};

// Compares by content, so equal JSON in two separate objects is equal. Two empty values are equal,
// and an empty one differs from a held one.
bool same_value(const Value& a, const Value& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// A non-negative JSON integer written without fraction or exponent.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // A parsed 5 is stored as unsigned, but a 5 set from a signed integer in code is not, so both
  // forms are accepted. -5 and 5.0 give none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// None when the body is not an object, has no update_id, or holds something other than a whole
// number there.
std::optional<std::uint64_t> body_update_id(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto member = body.find("update_id");
  if (member == body.end()) return std::nullopt;
  return whole_number(*member);
}

// Checks the record in its JSON form, so writers and the reader apply the same schema to the same
// text.
bool valid(std::string_view schema, const auto& record) {
  return exchange::custom::schema::validate(schema, util::json::to_value(record)).has_value();
}

// In-flight, unknown and unsent phases are not settled. Settled entries are the ones a full
// journal may overwrite.
bool settled(OperationPhase phase) {
  return phase == OperationPhase::confirmed || phase == OperationPhase::failed;
}

constexpr std::string_view kSubscriptionKind = "custom_subscription";

// The exchange's id of the subscription an entry publishes: the one it was sent for, or the one
// the exchange gave a creation in its receipt.
std::optional<std::string> server_subscription(const Mutation& entry) {
  // The payload is asked first and the receipt second. A creation whose payload names no id but
  // whose receipt says "s-9" gives "s-9"; an update that names "s-9" itself needs no receipt.
  for (const Value* source : {&entry.payload, &entry.receipt}) {
    if (!*source || !(*source)->is_object()) continue;
    const auto id = (*source)->find("subscription_id");
    if (id != (*source)->end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

// Whether a settled subscription entry may give way to a new entry in a full journal.
bool superseded(const std::vector<Mutation>& list, const Mutation& entry,
                std::span<const store::Operation> store_operations) {
  // record_operation stores its number as text, so an entry with update id 42 belongs to the
  // operation whose key is "42".
  const std::string key = std::to_string(entry.update_id);
  const bool open_in_store =
      std::any_of(store_operations.begin(), store_operations.end(), [&](const auto& operation) {
        return operation.view.client_idempotency_key == key && !settled(operation.view.phase);
      });
  // An entry stays while a store operation with its number is still unsettled.
  if (open_in_store) return false;
  const auto server_id = server_subscription(entry);
  // With no server id known, a failed entry can go. A confirmed one stays, since no later entry
  // can be matched to it.
  if (!server_id) return entry.phase == OperationPhase::failed;
  // Later means a higher update id, not a later position, because slots are reused. With settled
  // entries 10 and 14 for one subscription, 10 may go and 14 stays, so the newest record of what
  // was published survives.
  return std::any_of(list.begin(), list.end(), [&](const Mutation& later) {
    return later.kind == kSubscriptionKind && settled(later.phase) &&
           later.update_id > entry.update_id && server_subscription(later) == server_id;
  });
}

// The index a new entry overwrites in a full journal, if any.
std::optional<std::size_t> free_slot(const std::vector<Mutation>& list,
                                     std::span<const store::Operation> store_operations) {
  // Settled entries of other kinds go first, as they need no further test. The lowest index wins,
  // which in a list with reused slots need not be the oldest entry.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (settled(list[i].phase) && list[i].kind != kSubscriptionKind) return i;
  }
  // Subscription entries are given up second, and only when superseded. With none of those either,
  // insert reports a full journal.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (settled(list[i].phase) && list[i].kind == kSubscriptionKind &&
        superseded(list, list[i], store_operations)) {
      return i;
    }
  }
  return std::nullopt;
}

// Zero is refused because count() adds one to every key it stores, so a stored counter starts at
// 1.
bool counts_valid(const Counts& table) {
  if (table.size() > kMaxCounterKeys) return false;
  return std::all_of(table.begin(), table.end(), [](const auto& entry) {
    return !entry.first.empty() && entry.first.size() <= kMaxCounterKey && entry.second >= 1;
  });
}

// Reading steps 5 to 10 on a parsed file.
std::expected<void, MakeError> check_and_repair(Saved& content) {
  if (content.schema_version != 1 || content.mutations.size() > kMaxMutations) return corrupt();
  std::set<std::uint64_t> seen;
  for (auto& entry : content.mutations) {
    // Update ids must be unique across the list; the set is used again below to keep the settings
    // change from sharing one.
    if (entry.account.empty() || entry.key_id.empty() || !seen.insert(entry.update_id).second) {
      return corrupt();
    }
    // Decoding here rejects at opening a payload that could not be turned back into its command
    // later.
    if (auto command = entry.command(); !command) return std::unexpected(command.error());
    // The file cannot tell whether a command in flight reached the exchange, so its outcome is
    // unknown after reading. The change is made in memory and reaches the file with the next
    // write.
    if (entry.phase == OperationPhase::inFlight) entry.phase = OperationPhase::unknown;
  }
  if (!counts_valid(content.pricing_calls)) return corrupt();
  if (auto& change = content.settings_update) {
    if (change->account.empty() || change->key_id.empty() ||
        seen.contains(change->request.update_id) ||
        !valid("custom_maker_settings_update", change->request)) {
      return corrupt();
    }
    // This has to come before the resolution test. A resolution may have been written while the
    // change was in flight, and the test below accepts it beside an unknown phase alone.
    if (change->phase == OperationPhase::inFlight) change->phase = OperationPhase::unknown;
    // A resolution says that another key has replaced the one the change was sent with, so it
    // needs a different key that is not empty.
    if (const auto& resolution = change->resolution) {
      if (resolution->replacement_key_id.empty() ||
          resolution->replacement_key_id == change->key_id ||
          change->phase != OperationPhase::unknown ||
          !valid("custom_maker_settings", resolution->observed)) {
        return corrupt();
      }
    }
    // The receipt has to answer this very request, which the equal update ids show.
    if (const auto& receipt = change->receipt) {
      if (!valid("custom_maker_settings_ack", *receipt) ||
          receipt->update_id != change->request.update_id) {
        return corrupt();
      }
    }
  }
  if (!counts_valid(content.capacity_refusals)) return corrupt();
  if (content.cancelled_closed.size() > kClosureReasons.size()) return corrupt();
  for (const auto& [key, count] : content.cancelled_closed) {
    // The known keys are built again from the reasons, so a key that merely looks similar is
    // refused.
    const bool known = std::any_of(kClosureReasons.begin(), kClosureReasons.end(),
                                   [&](std::string_view reason) { return key == closure_key(reason); });
    if (!known || count < 1) return corrupt();
  }
  return {};
}

}  // namespace

// A defaulted comparison would compare the two shared pointers by address, and an entry read back
// from the file would differ from an equal one in memory.
bool Mutation::operator==(const Mutation& other) const {
  return update_id == other.update_id && account == other.account && key_id == other.key_id &&
         kind == other.kind && same_value(payload, other.payload) && phase == other.phase &&
         hold_usd == other.hold_usd && same_value(receipt, other.receipt);
}

// Rebuilds the command from the stored JSON: the payload must fit the schema named by its kind,
// and its update id must equal the entry's, before it is decoded. Any mismatch counts as a corrupt
// store.
std::expected<gateway::Command, MakeError> Mutation::command() const {
  if (!payload || !exchange::custom::schema::validate(kind, *payload)) return corrupt();
  if (body_update_id(*payload) != update_id) return corrupt();
  // The empty type_identity argument carries the record type, so one lambda serves all the kinds
  // below.
  const auto as = [&]<typename R>(std::type_identity<R>) -> std::expected<gateway::Command, MakeError> {
    auto record = util::json::decode<R>(*payload);
    if (!record) return corrupt();
    return gateway::Command(std::move(*record));
  };
  if (kind == kSubscriptionKind) return as(std::type_identity<gateway::Subscription>{});
  if (kind == "custom_quote_submit") return as(std::type_identity<gateway::Submit>{});
  if (kind == "custom_quote_update") return as(std::type_identity<gateway::Update>{});
  if (kind == "custom_quote_withdraw") return as(std::type_identity<gateway::Withdraw>{});
  if (kind == "custom_quotes_withdraw_all") {
    return as(std::type_identity<exchange::custom::maker::WithdrawAll>{});
  }
  // A kind may have a schema and still be none of the five that the journal holds.
  return corrupt();
}

// Unsettled and not resolved. While this is true, begin_settings starts no different change.
bool SettingsMutation::pending() const {
  return !resolution &&
         (phase == OperationPhase::inFlight || phase == OperationPhase::unknown);
}

const Record<Mutation>& json_record(Tag<Mutation>) {
  using M = Mutation;
  // These names are the keys in the file, so changing one breaks the reading of saved journals.
  // The payload is required, while a missing receipt reads as none.
  static const auto record = Record<M>("Mutation")
                                 .required("updateId", &M::update_id)
                                 .required("account", &M::account)
                                 .required("keyId", &M::key_id)
                                 .required("kind", &M::kind)
                                 .required<ValueCodec<false>>("payload", &M::payload)
                                 .required("phase", &M::phase)
                                 .required("holdUsd", &M::hold_usd)
                                 .defaulted<ValueCodec<true>>("receipt", &M::receipt);
  return record;
}

const Record<SettingsResolution>& json_record(Tag<SettingsResolution>) {
  using R = SettingsResolution;
  static const auto record = Record<R>("SettingsResolution")
                                 .required("replacementKeyId", &R::replacement_key_id)
                                 .required("observed", &R::observed);
  return record;
}

const Record<SettingsMutation>& json_record(Tag<SettingsMutation>) {
  using S = SettingsMutation;
  static const auto record = Record<S>("SettingsMutation")
                                 .required("account", &S::account)
                                 .required("keyId", &S::key_id)
                                 .required("request", &S::request)
                                 .required("phase", &S::phase)
                                 .optional("receipt", &S::receipt)
                                 .optional("resolution", &S::resolution);
  return record;
}

const Record<Saved>& json_record(Tag<Saved>) {
  using S = Saved;
  // The tables after the mutations may be missing from a file and then read as empty. An empty
  // cancelledClosed is left out on writing.
  static const auto record =
      Record<S>("Saved")
          .required("schemaVersion", &S::schema_version)
          .required("mutations", &S::mutations)
          .defaulted<CountsCodec>("pricingCalls", &S::pricing_calls)
          .optional("settingsUpdate", &S::settings_update)
          .defaulted<CountsCodec>("capacityRefusals", &S::capacity_refusals)
          .defaulted<CountsCodec>("cancelledClosed", &S::cancelled_closed, Absent::omit);
  return record;
}

std::expected<void, MakeError> persist(const std::filesystem::path& path, const Saved& content) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has no folder that could be made private, so it is refused.
  if (folder.empty()) return unavailable();
  if (!util::fs::create_private_directory(folder, "the Make folder")) return unavailable();
  const std::string text = util::json::to_text(content);
  // Checked before writing, because open would reject a longer file as corrupt. A change that is
  // too big fails here and the previous file stays in place.
  if (text.size() > store::kMaxFileBytes) return unavailable();
  if (!util::fs::atomic_write(path, text, "the operation journal")) return unavailable();
  return {};
}

std::expected<Journal, MakeError> Journal::open(std::filesystem::path path) {
  // One byte more than the limit is asked for, so that a file of exactly the limit can be told
  // from a longer one.
  auto bytes = util::fs::read_at_most(path, store::kMaxFileBytes + 1, "the operation journal");
  if (!bytes) return unavailable();
  // With nothing to read, the journal starts empty, and this call writes no file.
  if (!*bytes) return Journal(std::move(path), Saved{});
  if ((*bytes)->size() > store::kMaxFileBytes) return corrupt();
  auto content = util::json::decode_text<Saved>(**bytes, {.max_bytes = store::kMaxFileBytes});
  if (!content) return corrupt();
  if (auto checked = check_and_repair(*content); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return Journal(std::move(path), std::move(*content));
}

// Changes one part of the content in memory and file together. The new part is swapped in, the
// whole content is written, and the old part is swapped back unless the write succeeded, so
// callers see either both changed or neither.
template <typename Part>
std::expected<void, MakeError> Journal::replace(Part Saved::*part, Part changed) {
  // The changed part goes in for the write and comes out again unless it was written.
  std::swap(content_.*part, changed);
  // The destructor does the swap back, so it also happens if building the text throws.
  struct Restore {
    Part* held;
    Part* previous;
    bool keep = false;
    ~Restore() {
      if (!keep) std::swap(*held, *previous);
    }
  } restore{&(content_.*part), &changed};
  auto written = persist(path_, content_);
  // Once kept, the previous value stays in the parameter and dies with it.
  restore.keep = written.has_value();
  return written;
}

boost::asio::awaitable<std::expected<std::uint64_t, MakeError>> Journal::allocate(
    util::async::Runtime& runtime) {
  co_return co_await store::next_number(runtime, path_);
}

// Records a command as in flight and returns its index for finish. That index stays valid until
// the entry is settled: the list does not shrink, and an unsettled entry is not overwritten.
std::expected<std::size_t, MakeError> Journal::insert(
    std::string_view account, std::string_view key_id, const gateway::Command& command,
    agent::rfq::limits::Usd hold, std::span<const store::Operation> store_operations) {
  const auto& list = content_.mutations;
  std::optional<std::size_t> slot;
  // Room is looked for before the command is examined, so a full journal reports capacity even for
  // a command that would be invalid.
  if (list.size() >= kMaxMutations) {
    slot = free_slot(list, store_operations);
    if (!slot) {
      return std::unexpected(MakeError(ErrorCode::capacity, types::sentence::kJournalFull));
    }
  }
  // Only maker mutations, with an account and a key, are read back from the file.
  const bool maker = command.is_maker_mutation() ||
                     std::holds_alternative<exchange::custom::maker::WithdrawAll>(command);
  if (!maker || account.empty() || key_id.empty()) return invalid();
  auto body = command.payload();
  if (!body) return invalid();
  // The id is taken from the body itself, so the entry's id and its payload agree, as command()
  // demands on reading.
  const auto update_id = body_update_id(*body);
  if (!update_id) return invalid();
  // The id is compared with the whole list, including the entry about to be overwritten, and with
  // the settings change. A duplicate would make the file corrupt at the next opening.
  const bool taken =
      std::any_of(list.begin(), list.end(), [&](const Mutation& m) { return m.update_id == *update_id; }) ||
      (content_.settings_update && content_.settings_update->request.update_id == *update_id);
  if (taken) return invalid();

  Mutation entry;
  entry.update_id = *update_id;
  entry.account = std::string(account);
  entry.key_id = std::string(key_id);
  entry.kind = std::string(command.name());
  entry.payload = std::make_shared<const nlohmann::json>(std::move(*body));
  // Written as in flight before this call returns. If the program stops before finish, opening the
  // file turns the entry into an unknown one instead of losing it.
  entry.phase = OperationPhase::inFlight;
  entry.hold_usd = hold;

  // The work is done on a copy, so a failed write leaves the held list as it was.
  auto changed = list;
  // With three entries and room to spare the new one gets index 3. In a full list whose entry 1
  // may go, it gets index 1.
  const std::size_t index = slot.value_or(changed.size());
  if (slot) {
    changed[index] = std::move(entry);
  } else {
    changed.push_back(std::move(entry));
  }
  if (auto written = replace(&Saved::mutations, std::move(changed)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return index;
}

// Sets the phase and the receipt together in one write. An empty receipt clears the one held, and
// an index past the end is invalid.
std::expected<void, MakeError> Journal::finish(std::size_t index, OperationPhase phase,
                                               Value receipt) {
  if (index >= content_.mutations.size()) return invalid();
  auto changed = content_.mutations;
  changed[index].phase = phase;
  changed[index].receipt = std::move(receipt);
  return replace(&Saved::mutations, std::move(changed));
}

boost::asio::awaitable<std::expected<gateway::settings::MakerSettingsUpdate, MakeError>>
Journal::begin_settings(util::async::Runtime& runtime, std::string account, std::string key_id,
                        std::uint64_t max_live_quotes) {
  // Asking again for the pending change returns the stored request with its old update id and
  // writes nothing. With 5 pending, another call for 5 under the same account and key gets that
  // request back, while a call for 8 is refused as unconfirmed.
  if (const auto& change = content_.settings_update; change && change->pending()) {
    if (change->account == account && change->key_id == key_id &&
        change->request.max_live_quotes == max_live_quotes) {
      co_return change->request;
    }
    co_return std::unexpected(
        MakeError(ErrorCode::unavailable, types::sentence::kCapacityUnconfirmed));
  }
  // Reached when no change is pending, so a repeated request takes no new number.
  auto update_id = co_await allocate(runtime);
  if (!update_id) co_return std::unexpected(std::move(update_id.error()));
  gateway::settings::MakerSettingsUpdate request{*update_id, max_live_quotes};
  // Whatever the file could not read back is refused here: an empty account or key, a value
  // outside the update's schema, an update id that a mutation already has.
  const bool clashes = std::any_of(content_.mutations.begin(), content_.mutations.end(),
                                   [&](const Mutation& m) { return m.update_id == *update_id; });
  if (account.empty() || key_id.empty() || clashes ||
      !valid("custom_maker_settings_update", request)) {
    co_return invalid();
  }
  SettingsMutation change;
  change.account = std::move(account);
  change.key_id = std::move(key_id);
  change.request = request;
  change.phase = OperationPhase::inFlight;
  // One settings change is held at a time; the new one overwrites an earlier change that was
  // settled or resolved.
  if (auto written = replace(&Saved::settings_update, std::optional(std::move(change))); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  co_return request;
}

std::expected<void, MakeError> Journal::finish_settings(
    OperationPhase phase, std::optional<gateway::settings::MakerSettingsAck> receipt) {
  // There must be a change to finish; a receipt alone does not create one.
  if (!content_.settings_update) return invalid();
  auto changed = content_.settings_update;
  // A receipt of another request, or a settled phase beside a resolution, could not be read back.
  if (receipt && (receipt->update_id != changed->request.update_id ||
                  !valid("custom_maker_settings_ack", *receipt))) {
    return invalid();
  }
  if (changed->resolution && phase != OperationPhase::inFlight && phase != OperationPhase::unknown) {
    return invalid();
  }
  changed->phase = phase;
  // A call without a receipt clears the one held before.
  changed->receipt = std::move(receipt);
  return replace(&Saved::settings_update, std::move(changed));
}

// Closes a change whose outcome stayed open when its key was replaced, on the strength of the
// settings observed under the new key. The phase is left as it is; the resolution alone ends
// pending(), and begin_settings can then start another change.
std::expected<void, MakeError> Journal::resolve_replaced_settings(
    std::string_view account, std::string_view replacement_key_id,
    const gateway::settings::MakerSettings& observed) {
  const auto& change = content_.settings_update;
  // These are the conditions check_and_repair sets for a resolution, plus the same account and no
  // earlier resolution. An in-flight phase is allowed, since reading turns it into unknown.
  if (!change || change->resolution ||
      (change->phase != OperationPhase::inFlight && change->phase != OperationPhase::unknown) ||
      change->account != account || replacement_key_id.empty() ||
      replacement_key_id == change->key_id || !valid("custom_maker_settings", observed)) {
    return invalid();
  }
  auto changed = change;
  changed->resolution = SettingsResolution{std::string(replacement_key_id), observed};
  return replace(&Saved::settings_update, std::move(changed));
}

// Adds one to a key's counter and writes the journal. An empty or overlong key is refused, because
// the file could not be read back with it.
std::expected<void, MakeError> Journal::count(Counts Saved::*table, std::string_view key) {
  if (key.empty() || key.size() > kMaxCounterKey) return unavailable();
  const Counts& current = content_.*table;
  const auto found = current.find(std::string(key));
  // A full table counts no new key; it never fails for good.
  if (found == current.end() && current.size() >= kMaxCounterKeys) return {};
  // One more would wrap the counter to zero, which the reading rules reject.
  if (found != current.end() && found->second == std::numeric_limits<std::uint64_t>::max()) {
    return unavailable();
  }
  Counts changed = current;
  // A missing key starts from zero, so its first count is 1.
  ++changed[std::string(key)];
  return replace(table, std::move(changed));
}

std::expected<void, MakeError> Journal::record_pricing_call(std::string_view rfq_id) {
  return count(&Saved::pricing_calls, rfq_id);
}

std::expected<void, MakeError> Journal::record_capacity_refusal(std::string_view rfq_id) {
  return count(&Saved::capacity_refusals, rfq_id);
}

std::expected<void, MakeError> Journal::record_closed(std::string_view reason) {
  // The bare reason is checked here; the table key is built from it afterwards.
  if (std::find(kClosureReasons.begin(), kClosureReasons.end(), reason) == kClosureReasons.end()) {
    return unavailable();
  }
  return count(&Saved::cancelled_closed, closure_key(reason));
}

// Adds an unsent operation to the store in memory and leaves the saving to the caller. The store
// is held by reference across a suspension, so it must outlive the call.
boost::asio::awaitable<std::expected<void, MakeError>> record_operation(
    util::async::Runtime& runtime, store::Saved& store, types::SubscriptionView subscription,
    types::OperationKind kind, std::filesystem::path store_path) {
  // An operation of this subscription that was not sent gives way to the new one. Removing it
  // first also frees its place before the count is tested.
  store::remove_unsent(store, subscription.id);
  if (store.operations.size() >= store::kMaxOperations) {
    co_return std::unexpected(MakeError(ErrorCode::capacity, types::sentence::kActionRecordFull));
  }
  auto id = util::ids::local_id();
  if (!id) co_return unavailable();
  // The number becomes the operation's idempotency key in text form, by which superseded finds the
  // journal entry with the same update id.
  auto key = co_await store::next_number(runtime, std::move(store_path));
  if (!key) co_return std::unexpected(std::move(key.error()));
  store::Operation operation;
  operation.view = types::OperationView{*id,
                                        std::to_string(*key),
                                        kind,
                                        subscription.id,
                                        subscription.version,
                                        OperationPhase::unsent};
  // Moved after the id and version have been read from the same subscription.
  operation.subscription = std::move(subscription.reviewed);
  store.operations.push_back(std::move(operation));
  co_return std::expected<void, MakeError>();
}

}  // namespace lane_b::make::journal
