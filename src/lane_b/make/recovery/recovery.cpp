// Recovery and draining: the controller settles the uncertain journal entries with the exchange,
// withdraws what may still be live, and ends a reconciliation with a fresh sync in the gate.

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/custom/schema/schema.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"
#include "lane_b/make/recovery/quotes.hpp"
#include "lane_b/make/recovery/sealed.hpp"
#include "lane_b/make/subscription_transport.hpp"
#include "lane_b/make/transport/pages.hpp"


namespace lane_b::make {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using types::ErrorCode;
using types::MakeError;
using types::OperationPhase;
using transport::within_minute;

namespace {

MakeError status_checks_unavailable() {
  return MakeError(ErrorCode::unavailable, types::sentence::kStatusChecksUnavailable);
}

// Submit and Update are the commands that can leave a quote live, so drain() looks at the expiry
// of these alone.
bool is_quote(const custom::gateway::Command& command) {
  return std::holds_alternative<custom::gateway::Submit>(command) ||
         std::holds_alternative<custom::gateway::Update>(command);
}

// The payload's "valid_until" when it is a whole number within a signed 64-bit value.
std::optional<std::int64_t> valid_until(const journal::Value& payload) {
  if (!payload) return std::nullopt;
  const auto found = payload->find("valid_until");
  if (found == payload->end()) return std::nullopt;
  // The library's is_number_integer() is also true for unsigned values, which are therefore
  // excluded here and checked against the signed range below. 9'223'372'036'854'775'808 gives
  // nullopt instead of wrapping to a negative time; so do a fraction and a string.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return std::nullopt;
}

// The live quotes the exchange's risk snapshot counts; a failed read leaves them possibly live.
asio::awaitable<std::expected<std::uint64_t, MakeError>> live_quote_count(const transport::Transport& transport) {
  auto risk = co_await transport.risk();
  co_await controller::abandon_if_cancelled();
  if (!risk) co_return std::unexpected(controller::quotes_may_be_live());
  co_return risk->risk.live_quote_count;
}

}  // namespace

namespace recovery {

asio::awaitable<std::expected<std::vector<custom::maker::Entry>, MakeError>> quotes(
    const transport::Transport& transport, const util::async::Clock& clock) {
  // Later pages must repeat the first page's totals, and entries are identified by their request
  // id. The reason for a failure is dropped in favour of the one sentence callers show.
  auto entries = co_await transport::read_pages(
      transport, clock, &transport::Transport::quotes, &custom::maker::QuotesPage::entries,
      +[](const custom::maker::Entry& entry) -> const std::string& { return entry.offer.rfq_id; },
      +[](const custom::maker::QuotesPage& first, const custom::maker::QuotesPage& page) {
        return page.totals == first.totals;
      });
  if (!entries) co_return std::unexpected(status_checks_unavailable());
  co_return std::move(*entries);
}

}  // namespace recovery

namespace controller {

// Settles the uncertain entries in journal order and returns whether it met a quote or an entry of
// a replaced key, in which case reconcile_inner() follows up with a withdraw-all. The journal
// stays locked across the exchange calls, which keeps the indexes given to finish() valid. An
// error stops the loop at that entry; those finished before it stay finished.
asio::awaitable<std::expected<bool, MakeError>> Controller::drain(const Transport& transport) {
  auto locked = co_await lock_journal();
  auto& journal = locked.journal;
  const std::size_t count = journal.mutations().size();
  bool touched = false;
  for (std::size_t i = 0; i < count; ++i) {
    const journal::Mutation entry = journal.mutations()[i];
    if (!uncertain(entry.phase)) continue;
    // This transport speaks for one account and cannot settle another's entry, so that entry's
    // quotes have to be taken as possibly live.
    if (entry.account != transport.account()) co_return std::unexpected(quotes_may_be_live());
    auto command = entry.command();
    if (!command) co_return std::unexpected(std::move(command.error()));
    if (is_quote(*command)) {
      // Set before the outcome is known, so even a quote found expired below makes drain() return
      // true.
      touched = true;
      auto risk = co_await transport.risk();
      co_await abandon_if_cancelled();
      if (!risk) co_return std::unexpected(quotes_may_be_live());
      const auto until = valid_until(entry.payload);
      // Compared with the exchange's own time, read anew for each quote, not with the local clock.
      // A validity of 5'000 is over at as_of 5'000 but not at 4'999. This comes before the key
      // check, so an expired quote sent under a replaced key is settled too.
      if (until && *until <= risk->risk.as_of) {
        // Expired on the exchange: whatever happened to it, it is no longer live.
        if (auto done = journal.finish(i, OperationPhase::failed, nullptr); !done) {
          co_return std::unexpected(std::move(done.error()));
        }
        continue;
      }
    }
    if (entry.key_id != transport.key_id()) {
      // Sent under a key that was replaced: the exchange replays an answer only for the same key
      // and update id, and under this key it would apply it again. A withdraw-all under the
      // current key settles it.
      touched = true;
      continue;
    }
    // Left uncertain on purpose: withdraw_after_drain() resends it under its own update id once
    // the loop has dealt with the quotes.
    if (std::holds_alternative<custom::maker::WithdrawAll>(*command)) continue;

    // Sends the journaled command again under the same key, to get the exchange's answer to the
    // first sending.
    auto outcome = co_await transport.mutate(*command);
    co_await abandon_if_cancelled();
    if (!outcome) {
      // Only an error that sealed() accepts finishes the entry as failed, with the error as its
      // receipt. After any other the first sending may have taken effect, so the entry stays
      // uncertain and the drain stops.
      if (!recovery::sealed(outcome.error())) co_return std::unexpected(quotes_may_be_live());
      auto receipt = std::make_shared<const nlohmann::json>(
          custom::gateway::maker::to_json(outcome.error()));
      if (auto done = journal.finish(i, OperationPhase::failed, std::move(receipt)); !done) {
        co_return std::unexpected(std::move(done.error()));
      }
      continue;
    }
    const auto value = json_value(*outcome);
    // An answer that does not match the command and its update id proves nothing about this entry,
    // which then stays uncertain.
    if (!value || !acknowledges(**value, *outcome, *command, entry.update_id)) {
      co_return std::unexpected(quotes_may_be_live());
    }
    // Any matching answer settles the replay, a refusal included (kept in the receipt).
    if (auto done = journal.finish(i, OperationPhase::confirmed, *value); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return touched;
}

// Resends the first uncertain withdraw-all of the current key if there is one, otherwise sends one
// through withdraw_all_latched(). The search and the resend lock the journal separately, so the
// entry found is checked again before use.
asio::awaitable<std::expected<custom::maker::WithdrawAllAck, MakeError>> Controller::withdraw_after_drain(
    const Transport& transport) {
  std::optional<std::size_t> found;
  std::uint64_t update_id = 0;
  {
    auto locked = co_await lock_journal();
    const auto& entries = locked.journal.mutations();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Only a withdraw-all of the current key can be resent.
      if (entries[i].kind == "custom_quotes_withdraw_all" && uncertain(entries[i].phase) &&
          entries[i].key_id == transport.key_id()) {
        found = i;
        update_id = entries[i].update_id;
        break;
      }
    }
  }
  if (!found) co_return co_await withdraw_all_latched(transport);

  if (auto checked = bound(transport); !checked) co_return std::unexpected(std::move(checked.error()));
  auto locked = co_await lock_journal();
  const auto& entries = locked.journal.mutations();
  // The journal was unlocked in between, so the index alone is not enough: the update id must
  // still be the one found there.
  if (*found >= entries.size() || entries[*found].update_id != update_id) {
    co_return std::unexpected(types::invalid_input());
  }
  const auto& entry = entries[*found];
  // The phase may also have changed between the two locks; an entry settled meanwhile must not be
  // sent again.
  if (entry.account != transport.account() || entry.key_id != transport.key_id() || !uncertain(entry.phase)) {
    co_return std::unexpected(unavailable());
  }
  auto command = entry.command();
  if (!command) co_return std::unexpected(std::move(command.error()));
  // The search went by the entry's kind; the decoded command has to agree before it is sent as a
  // withdraw-all.
  if (!std::holds_alternative<custom::maker::WithdrawAll>(*command)) {
    co_return std::unexpected(types::invalid_input());
  }
  co_return co_await send_withdraw_all(locked.journal, transport, std::move(*command), update_id);
}

// drain() passes over a withdraw-all of the current key without reporting it, so reconcile_inner()
// asks for it here. The key is not compared.
asio::awaitable<std::expected<bool, MakeError>> Controller::uncertain_withdraw_all() {
  auto locked = co_await lock_journal();
  for (const auto& entry : locked.journal.mutations()) {
    if (entry.kind == "custom_quotes_withdraw_all" && uncertain(entry.phase)) co_return true;
  }
  co_return false;
}

asio::awaitable<std::expected<void, MakeError>> Controller::quiesce(const Transport& transport) {
  const auto epoch = gate_.epoch();
  co_return co_await gate_.guard(epoch, quiesce_inner(transport));
}

// Succeeds only when the latest risk read counts no live quotes, after at most two withdraw-alls
// with a new count after each. Counts of 3, 1 and 0 succeed after the second; 3, 1 and 1 end with
// the error that quotes may be live.
asio::awaitable<std::expected<void, MakeError>> Controller::quiesce_inner(const Transport& transport) {
  if (auto drained = co_await drain(transport); !drained) co_return std::unexpected(std::move(drained.error()));
  auto count = co_await live_quote_count(transport);
  if (!count) co_return std::unexpected(std::move(count.error()));
  bool any_uncertain = false;
  {
    auto locked = co_await lock_journal();
    // drain() can leave entries uncertain, such as those of a replaced key. A count of zero is not
    // enough while one remains, so a withdraw-all is sent even then.
    for (const auto& entry : locked.journal.mutations()) any_uncertain = any_uncertain || uncertain(entry.phase);
  }
  if (*count == 0 && !any_uncertain) co_return std::expected<void, MakeError>{};

  if (auto sent = co_await withdraw_after_drain(transport); !sent) co_return std::unexpected(std::move(sent.error()));
  count = co_await live_quote_count(transport);
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (*count == 0) co_return std::expected<void, MakeError>{};

  // The first withdraw-all may have been a resend, which the exchange can answer with its earlier
  // reply while newer quotes stay up. This one goes out without looking for an entry to resend.
  if (auto sent = co_await withdraw_all_latched(transport); !sent) co_return std::unexpected(std::move(sent.error()));
  count = co_await live_quote_count(transport);
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (*count == 0) co_return std::expected<void, MakeError>{};
  co_return std::unexpected(quotes_may_be_live());
}

asio::awaitable<std::expected<recovery::Snapshot, MakeError>> Controller::reconcile(const Transport& transport,
                                                                                 lifecycle::Binding binding) {
  const auto epoch = gate_.epoch();
  co_return co_await gate_.guard(epoch, reconcile_inner(transport, std::move(binding)));
}

asio::awaitable<std::expected<recovery::Snapshot, MakeError>> Controller::reconcile_inner(
    const Transport& transport, lifecycle::Binding binding) {
  const auto stop = [] { return std::unexpected(quotes_may_be_live()); };
  // Nothing is sent or settled unless the gate is off and the transport is current and belongs to
  // the very account and key being bound.
  if (gate_.enabled() || transport.account() != binding.account_id || transport.key_id() != binding.key_id ||
      !transport.current()) {
    co_return stop();
  }
  auto touched = co_await drain(transport);
  if (!touched) co_return std::unexpected(std::move(touched.error()));
  auto pending = co_await uncertain_withdraw_all();
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // Either sign is enough. When the journal holds just an uncertain withdraw-all of the current
  // key, drain() returns false and only `pending` leads to the resend.
  if (*pending || *touched) {
    if (auto sent = co_await withdraw_after_drain(transport); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }

  // Taken after the withdrawal and before the first read, so that the comparison below covers
  // exactly the reads that make up the snapshot.
  const auto epoch = gate_.epoch();
  // The time before the first read, not after the last: the minute allowed below then bounds the
  // age of the oldest data.
  const auto synced_at = clock_.now();
  auto subscriptions = co_await subscription_transport::current_subscriptions(transport, clock_);
  co_await controller::abandon_if_cancelled();
  if (!subscriptions) co_return std::unexpected(status_checks_unavailable());
  auto entries = co_await recovery::quotes(transport, clock_);
  co_await controller::abandon_if_cancelled();
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  auto risk = co_await transport.risk();
  co_await controller::abandon_if_cancelled();
  if (!risk) co_return std::unexpected(status_checks_unavailable());
  // The risk snapshot must be able to give a server time for its own as_of; without one the
  // reconciliation stops.
  if (!risk->server_now(risk->risk.as_of)) co_return stop();
  // The three reads count as one snapshot only if the epoch did not move, the transport stayed
  // current and they took no more than the minute.
  if (gate_.epoch() != epoch || !transport.current() || !within_minute(clock_, synced_at)) co_return stop();

  // This can suspend after the check above, which is why complete() is handed the epoch once more.
  // The gate is completed last, when the book has already been told.
  co_await book_->reconciled();
  if (auto completed = gate_.complete(epoch, binding, risk->risk.as_of, risk->risk.snapshot_expires_at, synced_at);
      !completed) {
    co_return std::unexpected(std::move(completed.error()));
  }
  // The binding is moved only here because complete() still needed it; the caller gets a snapshot
  // only if the gate accepted the sync.
  co_return recovery::Snapshot{std::move(binding), std::move(*risk), std::move(*entries), std::move(*subscriptions)};
}

}  // namespace controller

}  // namespace lane_b::make
