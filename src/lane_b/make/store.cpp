/*
 * Loads and saves the Make lane's record. Loading passes through size check, decoding and
 * `check_and_repair`, which works on the decoded record in memory, so a caller gets either a fully
 * repaired record or an error. Saving encodes the whole record and replaces the file;
 * `save_new_revision` draws a counter number first. The operation helpers work on the loaded
 * record alone and write nothing.
 */
#include "lane_b/make/store.hpp"

#include <algorithm>
#include <utility>

#include "agent/sanitize.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::store {
namespace {

using types::ErrorCode;
using util::json::Record;
using util::json::Tag;

constexpr std::size_t kReasonLimit = 160;

std::unexpected<MakeError> corrupt() { return std::unexpected(types::corrupt_store()); }

std::unexpected<MakeError> unavailable() { return std::unexpected(types::storage_unavailable()); }

using SubscriptionsCodec = util::json::KeyedMapCodec<util::json::Codec<types::SubscriptionView>>;
using InboxCodec = util::json::KeyedMapCodec<util::json::Codec<types::InboxItem>>;
using VersionsCodec = util::json::KeyedMapCodec<util::json::Codec<std::uint64_t>>;

std::string_view folder_name(types::Flavor flavor) {
  switch (flavor) {
    case types::Flavor::real: return "real";
    case types::Flavor::mock: return "mock";
    case types::Flavor::devFake: return "devFake";
  }
  return "real";
}

// Loading steps 4 to 10 on a parsed record.
std::expected<void, MakeError> check_and_repair(Saved& saved) {
  // The configuration revision may equal the store revision but not exceed it: 7 and 7 pass, 8 and
  // 7 are corrupt. The size limits are inclusive, so 50 subscriptions still load.
  if (saved.schema_version != 1 || saved.revision > kMaxRevision ||
      saved.configuration_revision > saved.revision ||
      saved.subscriptions.size() > kMaxSubscriptions || saved.inbox.size() > kMaxInbox ||
      saved.operations.size() > kMaxOperations) {
    return corrupt();
  }
  // Replaces the description with the checked text, so later steps and the next save use that
  // form; text that is refused makes the whole store corrupt.
  const auto normalise = [](types::SubscriptionDraft& draft) -> bool {
    auto text = subscriptions::text(draft.description);
    if (!text) return false;
    draft.description = std::move(*text);
    return true;
  };
  for (auto& [id, view] : saved.subscriptions) {
    // A server id means the exchange may hold this subscription, and its state may have changed
    // since the save; one without an id keeps its saved state.
    if (view.server_id) view.remote_state = types::RemoteState::uncertain;
    if (view.reviewed && !normalise(*view.reviewed)) return corrupt();
    if (view.draft && !normalise(*view.draft)) return corrupt();
  }
  for (auto& operation : saved.operations) {
    // No reply to an earlier run's request can be matched here, so the outcome is open.
    // `open_operation` counts unknown as well, so the resource still reads as busy after a
    // restart.
    if (operation.view.phase == types::OperationPhase::inFlight) {
      operation.view.phase = types::OperationPhase::unknown;
    }
    if (operation.subscription && !normalise(*operation.subscription)) return corrupt();
  }
  for (auto& [id, item] : saved.inbox) {
    if (item.reason) item.reason = agent::sanitize::clean_line(*item.reason, kReasonLimit);
  }
  // Runs after the descriptions are normalised and before the inbox loop clears fields, so it sees
  // the inbox selections and quotes as they were saved.
  if (auto valid = subscriptions::validate_saved(saved); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!saved.policy.rebuild()) return corrupt();
  for (auto& [id, item] : saved.inbox) {
    // A declined or closed item is never projected again, so its mode stays as saved, and so does
    // the outcome that ended its request ("won" or "lost"): nothing after a restart would give
    // them back. Any other quote state may have changed while the lane was down, or is not final
    // enough to free its live-quote slot, and waits for the exchange.
    const bool finished =
        item.status == types::InboxStatus::declined || item.status == types::InboxStatus::closed;
    const bool settled =
        finished && item.quote && (item.quote->status == "won" || item.quote->status == "lost");
    // Selections, draft quotes and reviews are dropped from finished items too; only status, mode
    // and a settled quote outcome depend on the tests above.
    item.selected_subscription_id.reset();
    item.selection_revision.reset();
    item.draft_quote.reset();
    item.quote_review.reset();
    if (item.quote && !settled) item.quote->status = "unknown";
    item.request_token.clear();
    item.mode_choice_required = false;
    if (!finished) {
      item.mode.reset();
      item.status = types::InboxStatus::restored;
    }
  }
  return {};
}

}  // namespace

const Record<Operation>& json_record(Tag<Operation>) {
  // Built on the first call and shared afterwards; the language makes that first initialisation
  // thread-safe.
  static const auto record = Record<Operation>("Operation")
                                 .required("view", &Operation::view)
                                 .optional("subscription", &Operation::subscription);
  return record;
}

const Record<Saved>& json_record(Tag<Saved>) {
  using S = Saved;
  // These key names are the file format: renaming one makes existing stores unreadable, as unknown
  // keys are refused.
  static const auto record =
      Record<S>("Saved")
          .optional("settingsDraft", &S::settings_draft)
          .defaulted("policy", &S::policy)
          .required("schemaVersion", &S::schema_version)
          .required("revision", &S::revision)
          .required("configurationRevision", &S::configuration_revision)
          .required("settings", &S::settings)
          .required("limitsChosen", &S::limits_chosen)
          .optional("reviewedConfiguration", &S::reviewed_configuration)
          .optional("activatedConfiguration", &S::activated_configuration)
          .required<SubscriptionsCodec>("subscriptions", &S::subscriptions)
          .required<InboxCodec>("inbox", &S::inbox)
          .required("operations", &S::operations)
          .defaulted<VersionsCodec>("serverSubscriptionVersions",
                                    &S::server_subscription_versions);
  return record;
}

std::filesystem::path path(const std::filesystem::path& data_directory, types::Flavor flavor,
                           std::string_view identity) {
  // Hashing gives a file name of fixed length without path separators, whatever characters the
  // identity contains.
  return data_directory / folder_name(flavor) / (util::sha256::hex(identity) + ".json");
}

std::expected<Saved, MakeError> load(const std::filesystem::path& path) {
  // One byte beyond the limit is asked for so that an oversized file shows itself: 8,388,608 bytes
  // pass, 8,388,609 are corrupt.
  auto bytes = util::fs::read_at_most(path, kMaxFileBytes + 1, "the Make store");
  if (!bytes) return unavailable();
  // The outer result reports a failed read; an empty inner value means there is no file, which is
  // a normal first start.
  if (!*bytes) return Saved{};
  const std::string& text = **bytes;
  if (text.size() > kMaxFileBytes) return corrupt();
  auto saved = util::json::decode_text<Saved>(text, {.max_bytes = kMaxFileBytes});
  if (!saved) return corrupt();
  if (auto checked = check_and_repair(*saved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*saved);
}

std::expected<void, MakeError> save(const std::filesystem::path& path, const Saved& saved) {
  const std::string text = util::json::to_text(saved);
  // Refused before the disk is touched, so a record that `load` would reject for its size never
  // replaces a good file.
  if (text.size() > kMaxFileBytes) return unavailable();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return unavailable();
  if (!util::fs::create_private_directory(folder, "the Make folder")) return unavailable();
  if (!util::fs::atomic_write(path, text, "the Make store")) return unavailable();
  return {};
}

boost::asio::awaitable<std::expected<void, MakeError>> save_new_revision(
    util::async::Runtime& runtime, std::filesystem::path path, Saved& saved) {
  // The caller must keep `saved` alive and unchanged by others across this wait, since it is held
  // by reference.
  auto revision = co_await next_number(runtime, path);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  // Set before the save, so if writing fails the record in memory already carries the new number
  // while the file does not.
  saved.revision = *revision;
  co_return save(path, saved);
}

bool open_operation(const Saved& saved, std::string_view resource_id) {
  return std::any_of(saved.operations.begin(), saved.operations.end(), [&](const Operation& op) {
    return op.view.resource_id == resource_id &&
           (op.view.phase == types::OperationPhase::inFlight ||
            op.view.phase == types::OperationPhase::unknown);
  });
}

void remove_unsent(Saved& saved, std::string_view resource_id) {
  // Takes out only operations still unsent; in-flight and unknown ones on the same resource stay,
  // as their outcome is still open.
  std::erase_if(saved.operations, [&](const Operation& op) {
    return op.view.resource_id == resource_id && op.view.phase == types::OperationPhase::unsent;
  });
}

}  // namespace lane_b::make::store
