/*
 * Keeps a stored record per account of the last settings read and the writes attempted, and turns
 * it into the View shown to the user. The public coroutines take the mutex, load the record and
 * mostly end in refresh, which reads the exchange, updates the record and saves it. A write is
 * stored as unknown before it is sent and resolved from the answer afterwards, so an interruption
 * leaves a trace. When the admission's generation moves, requests are abandoned and their answers
 * are not used.
 */
#include "exchange_maker_risk/session/session.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "exchange_maker_risk/gateway/http.hpp"
#include "util/json/json.hpp"

namespace exchange_maker_risk::session {

namespace asio = boost::asio;

namespace {

// Advanced since the admission was granted, or the core's side of the watch is gone.
bool generation_moved(const Admission& admission) {
  // A closed watch counts as moved because no later change could be reported through it.
  return admission.take_invalidation.has_changed() || admission.take_invalidation.is_closed();
}

// Completes when the generation moves (a value not yet seen, or the watch closed).
asio::awaitable<void> generation_moves(util::async::WatchReceiver<std::uint64_t> receiver) {
  (void)co_await receiver.changed();
}

// The operation, or nothing when the generation moved first; the operation is then dropped where
// it stands.
template <typename T>
asio::awaitable<std::optional<T>> unless_moved(const Admission& admission, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // The first to finish wins and the other is cancelled; index 1 is the watch. Cancelling a PUT
  // does not undo it: it may already have reached the exchange.
  auto outcome = co_await (std::move(op) || generation_moves(admission.take_invalidation));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Looks at the whole list, not just the newest operation, since one open write is enough to block
// another.
bool any_unresolved(const store::Saved& record) {
  return std::any_of(record.operations.begin(), record.operations.end(),
                     [](const store::Operation& op) { return op.unresolved(); });
}

}  // namespace

util::Result<std::shared_ptr<Session>> Session::create(std::string_view base_url,
                                                       std::filesystem::path folder,
                                                       platform::http::ClientOptions options) {
  auto http = gateway::Http::create(base_url, std::move(options));
  if (!http) return std::unexpected(std::move(http.error()));
  // Uses the base without trailing slashes, so both spellings of a URL give the store the same
  // text. It must come before *http is moved from on the next line.
  store::Store store(std::move(folder), (*http)->base());
  return std::make_shared<Session>(std::move(store), std::move(*http));
}

// Derives the view from the record alone, without changing it. An override takes the place of the
// newest operation's state, for attempts that were turned down before being recorded. An unknown
// write with an observed version shows as observed_unknown: the exchange has been read since, but
// that did not prove whether the write took effect.
View Session::view(const store::Saved& record, ReadState read_state, bool write_permitted,
                   std::optional<WriteState> last_write_override) {
  View out;
  out.account_id = record.account;
  out.settings = record.last;
  out.read_state = read_state;
  out.unresolved = any_unresolved(record);
  out.write_allowed = read_state == ReadState::ready && write_permitted && !out.unresolved;
  out.stale = read_state != ReadState::ready;
  if (last_write_override) {
    out.last_write = last_write_override;
  } else if (!record.operations.empty()) {
    const store::Operation& last = record.operations.back();
    out.last_write = last.state == WriteState::unknown && last.observed_version
                         ? WriteState::observed_unknown
                         : last.state;
  }
  return out;
}

// The caller must hold the mutex, as record is changed in place and saved. Failures up to the
// version comparison leave the record untouched, so the view then shows the old settings as stale.
asio::awaitable<util::Result<View>> Session::refresh(const Admission& admission,
                                                     store::Saved& record,
                                                     std::optional<WriteState> override_state) {
  const auto failed = [&] { return view(record, ReadState::read_failed, false, override_state); };
  if (generation_moved(admission)) co_return failed();
  auto read = co_await unless_moved(admission, transport_->get(admission));
  // Tested again because the generation can move just as the answer arrives; those settings would
  // belong to an outdated admission.
  if (!read || generation_moved(admission)) co_return failed();
  if (!*read) {
    if (read->error() == gateway::Error::NotAvailable) {
      co_return view(record, ReadState::not_available_yet, false, override_state);
    }
    co_return failed();
  }
  Settings& settings = **read;
  // Settings that fail the check end in an error, not a read_failed view, and are not stored.
  if (auto checked = Settings::check(settings); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // With version 7 on record, an answer at 6 is older than what is known and is dropped; another 7
  // is accepted.
  if (record.last && record.last->policy_version > settings.policy_version) co_return failed();
  // Done before saving and before the view is built, so both reflect that the open writes have
  // been followed by a read.
  for (store::Operation& op : record.operations) {
    if (op.unresolved()) op.observed_version = settings.policy_version;
  }
  record.last = std::move(settings);
  if (auto saved = store_.save(record); !saved) co_return std::unexpected(std::move(saved.error()));
  const bool permitted = admission.available && admission.write_allowed;
  View out = view(record, ReadState::ready, permitted, override_state);
  // The settings were read and saved just now, so they are not stale, yet the state must say that
  // the feature is not offered. Writing is already off, since permitted requires available.
  if (!admission.available) {
    out.read_state = ReadState::not_available_yet;
    out.stale = false;
  }
  co_return out;
}

asio::awaitable<util::Result<View>> Session::read(const Admission& admission) {
  // Held across the network wait as well, so a second call cannot load the record while this one
  // is still changing it.
  auto guard = co_await mutex_.lock();
  auto record = store_.load(admission.account_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!admission.read_allowed) {
    // No request is made; the view shows whatever was stored last.
    co_return view(*record, ReadState::not_available_yet, false, std::nullopt);
  }
  co_return co_await refresh(admission, *record, std::nullopt);
}

asio::awaitable<util::Result<View>> Session::unavailable(std::string account_id,
                                                         ReadState read_state) {
  auto guard = co_await mutex_.lock();
  auto record = store_.load(account_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return view(*record, read_state, false, std::nullopt);
}

// Runs in a fixed order: check the admission, settle open writes, compare versions, number the
// update, store it, send it, store the outcome, read back. Returning before the PUT leaves no new
// operation behind.
asio::awaitable<util::Result<View>> Session::save(const Admission& admission,
                                                  std::uint64_t expected_policy_version,
                                                  std::optional<Policy> policy) {
  auto guard = co_await mutex_.lock();
  auto loaded = store_.load(admission.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  store::Saved& record = *loaded;

  if (generation_moved(admission) || !admission.available || !admission.read_allowed ||
      !admission.write_allowed) {
    co_return view(record, ReadState::not_available_yet, false, WriteState::not_available_yet);
  }
  // An unresolved write is settled by a read, never by sending another.
  if (any_unresolved(record)) co_return co_await refresh(admission, record, std::nullopt);
  // If the user edited version 4 and the record holds 5, the PUT is skipped and the view reports a
  // conflict along with freshly read settings. A record that was never read is treated the same
  // way.
  if (!record.last || record.last->policy_version != expected_policy_version) {
    co_return co_await refresh(admission, record, WriteState::conflict);
  }
  // Guards the addition below; ids only go up, so an acknowledgement can be matched to one update.
  if (record.counter >= store::kMaxCounter) {
    co_return util::fail("Exchange risk receipt counter exhausted");
  }
  const Update update{record.counter + 1, expected_policy_version, std::move(policy)};
  if (auto valid = validate("maker_risk_settings_update", update); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (!admission.key.key_id || admission.key.key_id->empty()) {
    co_return util::fail("Device credential unavailable");
  }
  // Drops the oldest entries until the new one fits within the limit, but refuses to discard one
  // whose outcome is still open.
  while (record.operations.size() >= store::kMaxOperations) {
    if (record.operations.front().unresolved()) {
      co_return util::fail("Read exchange settings before saving again");
    }
    record.operations.erase(record.operations.begin());
  }
  // The counter and the operation are saved together. If the program stops after sending, the next
  // load finds the write unknown and its id used, so it is neither forgotten nor renumbered.
  record.counter = update.update_id;
  record.operations.push_back(
      store::Operation{update, *admission.key.key_id, WriteState::unknown, std::nullopt});
  // On disk before the request leaves.
  if (auto saved = store_.save(record); !saved) co_return std::unexpected(std::move(saved.error()));

  // Empty when the generation moved first; the receipt then stays unknown.
  auto answer = co_await unless_moved(admission, transport_->put(admission, update));
  if (record.operations.empty()) co_return util::fail("Exchange risk receipt missing");
  store::Operation& receipt = record.operations.back();
  bool not_available = false;
  if (answer && *answer) {
    const Ack& ack = **answer;
    // An acknowledgement that fails either test leaves the receipt unknown and the last settings
    // unchanged.
    if (ack.answers(update) && Settings::check(ack.settings)) {
      receipt.state = WriteState::saved;
      record.last = ack.settings;
    }
  } else if (answer) {
    switch (answer->error()) {
      case gateway::Error::Conflict: receipt.state = WriteState::conflict; break;
      case gateway::Error::Refused: receipt.state = WriteState::refused; break;
      // The receipt remains unknown; the flag only affects the view returned at the end.
      case gateway::Error::NotAvailable: not_available = true; break;
      case gateway::Error::Unknown: break;
    }
  }
  // Saved before refreshing, because a failed refresh returns without saving and the outcome would
  // be lost from disk.
  if (auto saved = store_.save(record); !saved) co_return std::unexpected(std::move(saved.error()));
  auto refreshed = co_await refresh(admission, record, std::nullopt);
  if (!refreshed) co_return refreshed;
  // The read may have succeeded although the PUT was answered with 404 or 503, so a ready view is
  // corrected here to stop another attempt.
  if (not_available) {
    refreshed->write_allowed = false;
    refreshed->read_state = ReadState::not_available_yet;
  }
  co_return refreshed;
}

const util::json::Enum<ReadState>& json_enum(util::json::Tag<ReadState>) {
  static const util::json::Enum<ReadState> table{
      {ReadState::ready, "ready"},
      {ReadState::not_available_yet, "notAvailableYet"},
      {ReadState::read_failed, "readFailed"},
  };
  return table;
}

const util::json::Record<View>& json_record(util::json::Tag<View>) {
  // Settings are absent until a read or write has supplied some, and lastWrite until a write has
  // been recorded or an override given.
  static const auto record = util::json::Record<View>("View")
                                 .required("accountId", &View::account_id)
                                 .required("readState", &View::read_state)
                                 .required("writeAllowed", &View::write_allowed)
                                 .required("stale", &View::stale)
                                 .optional("settings", &View::settings)
                                 .optional("lastWrite", &View::last_write)
                                 .required("unresolved", &View::unresolved);
  return record;
}

}  // namespace exchange_maker_risk::session
