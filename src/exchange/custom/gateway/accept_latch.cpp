/*
 * Keeps a map from RFQ id to the accepted quote and its version, under one mutex. A caller
 * reserves before sending an accept and reconciles after reading a status. If changing the map
 * throws, the latch is marked broken and both calls fail from then on, since nothing resets the
 * flag.
 */
#include "exchange/custom/gateway/accept_latch.hpp"

#include <exception>

namespace exchange::custom::gateway {
namespace {
constexpr std::string_view kUnavailable = "Accept state unavailable";
}  // namespace

util::Status AcceptLatch::reserve(const Accept& accept) {
  std::lock_guard lock(mutex_);
  if (broken_) return util::fail(std::string(kUnavailable));
  // Only the RFQ id counts: a second accept is refused even for the same quote and version.
  if (entries_.contains(accept.rfq_id)) {
    return util::fail("Accept pending; check this request\u2019s exchange status before trying again");
  }
  try {
    entries_.emplace(accept.rfq_id, std::pair{accept.quote_id, accept.quote_version});
  } catch (const std::exception&) {
    broken_ = true;
    return util::fail(std::string(kUnavailable));
  }
  return {};
}

util::Status AcceptLatch::reconcile(const RfqStatus& status) {
  std::lock_guard lock(mutex_);
  if (broken_) return util::fail(std::string(kUnavailable));
  try {
    if (status.status == RequestStatus::accepted || status.status == RequestStatus::filled) {
      if (status.accepted_quote_id && status.accepted_quote_version) {
        entries_.insert_or_assign(status.rfq_id,
                                  std::pair{*status.accepted_quote_id, *status.accepted_quote_version});
      }
    } else {
      // Erasing an id that has no entry does nothing, so a status may be reconciled repeatedly.
      entries_.erase(status.rfq_id);
    }
  } catch (const std::exception&) {
    broken_ = true;
    return util::fail(std::string(kUnavailable));
  }
  return {};
}

std::optional<std::pair<std::string, std::uint64_t>> AcceptLatch::entry(
    const std::string& rfq_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(rfq_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace exchange::custom::gateway
