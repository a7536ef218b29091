/*
 * Tracks each RFQ's admitted quote from pending to settled, or back to what it replaced. `enter`
 * runs under a lock its caller already holds and returns a receipt; `confirm` or `reject` later
 * takes the lock itself and uses `entry` to match that receipt to the current record. A
 * reconciliation empties the map, so receipts issued before it no longer match.
 */
#include "agent/rfq/limits/book.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace agent::rfq::limits {

namespace {

constexpr std::uint16_t kMaxBps = 10000;

bool valid_limits(std::uint16_t per_rfq_bps, std::uint16_t aggregate_bps) {
  return per_rfq_bps <= kMaxBps && aggregate_bps <= kMaxBps;
}

// An empty marker object: only its address matters.
struct Identity {};

}  // namespace

// Receipts share ownership of this marker, so its address cannot be reused by another book while a
// receipt still refers to it.
Book::Book(std::uint16_t per_rfq_bps, std::uint16_t aggregate_bps)
    : identity_(std::make_shared<const Identity>()) {
  state_.per_rfq_bps = per_rfq_bps;
  state_.aggregate_bps = aggregate_bps;
}

std::expected<std::unique_ptr<Book>, Error> Book::create(std::uint16_t per_rfq_bps,
                                                         std::uint16_t aggregate_bps) {
  if (!valid_limits(per_rfq_bps, aggregate_bps)) return std::unexpected(Error::InvalidLimits);
  return std::unique_ptr<Book>(new Book(per_rfq_bps, aggregate_bps));
}

boost::asio::awaitable<Book::Locked> Book::lock() {
  auto guard = co_await mutex_.lock();
  co_return Locked{std::move(guard), state_};
}

boost::asio::awaitable<std::expected<void, Error>> Book::set_limits(std::uint16_t per_rfq_bps,
                                                                    std::uint16_t aggregate_bps) {
  if (!valid_limits(per_rfq_bps, aggregate_bps)) co_return std::unexpected(Error::InvalidLimits);
  auto guard = co_await mutex_.lock();
  state_.per_rfq_bps = per_rfq_bps;
  state_.aggregate_bps = aggregate_bps;
  co_return std::expected<void, Error>();
}

std::expected<Admission, Error> Book::enter(State& state, const std::string& rfq_id, Usd total,
                                            Usd current_reserved) const {
  const auto existing = state.entries.find(rfq_id);
  if (existing != state.entries.end() && existing->second.pending) {
    return std::unexpected(Error::UpdatePending);
  }
  // Checked before anything is modified. The counter stops at the maximum instead of wrapping, so
  // an id is not issued twice.
  if (state.next_admission_id == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error::AmountOverflow);
  }
  const std::uint64_t id = state.next_admission_id++;
  // Replacing a live 300 with 200 holds 300 until `confirm` lowers it to 200; replacing 200 with
  // 300 holds 300 from the start.
  Entry entry{id, total, std::max(current_reserved, total), nullptr, true};
  if (existing != state.entries.end()) {
    // The old entry is settled at this point, and `confirm` drops a settled entry's own
    // `previous`, so the chain stays one deep.
    entry.previous = std::make_shared<const Entry>(std::move(existing->second));
    existing->second = std::move(entry);
  } else {
    state.entries.emplace(rfq_id, std::move(entry));
  }
  return Admission{rfq_id, identity_, id};
}

std::expected<Entry*, Error> Book::entry(State& state, const Admission& admission) const {
  if (admission.book != identity_) return std::unexpected(Error::StaleAdmission);
  const auto found = state.entries.find(admission.rfq_id);
  // The id check stops a late answer to admission 4 from settling or removing the entry that
  // admission 5 has since put under the same RFQ.
  if (found == state.entries.end() || found->second.id != admission.entry_id) {
    return std::unexpected(Error::StaleAdmission);
  }
  return &found->second;
}

boost::asio::awaitable<std::expected<void, Error>> Book::confirm(const Admission& admission) {
  auto guard = co_await mutex_.lock();
  const auto found = entry(state_, admission);
  if (!found) co_return std::unexpected(found.error());
  Entry& settled = **found;
  if (settled.pending) {
    settled.held = settled.total;
    settled.pending = false;
    settled.previous.reset();
  }
  co_return std::expected<void, Error>();
}

boost::asio::awaitable<std::expected<void, Error>> Book::reject(const Admission& admission) {
  auto guard = co_await mutex_.lock();
  const auto found = entry(state_, admission);
  if (!found || !(*found)->pending) co_return std::unexpected(Error::StaleAdmission);
  // Taken out first, because the erase destroys the entry that owns it. The restored copy keeps
  // its old id, so the receipt of that earlier admission matches again.
  const std::shared_ptr<const Entry> previous = std::move((*found)->previous);
  state_.entries.erase(admission.rfq_id);
  if (previous) state_.entries.emplace(admission.rfq_id, *previous);
  co_return std::expected<void, Error>();
}

boost::asio::awaitable<void> Book::reconciled() {
  auto guard = co_await mutex_.lock();
  std::map<std::string, Entry>().swap(state_.entries);
}

}  // namespace agent::rfq::limits
