#pragma once

// At most one pending accept per RFQ in one gateway. An accept is recorded before it is sent and
// only a later read of the RFQ's status clears or replaces the record, so an accept whose outcome
// is unknown keeps blocking further accepts on that RFQ until the exchange's own status is known.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "exchange/custom/gateway/payloads.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "util/result.hpp"

namespace exchange::custom::gateway {

class AcceptLatch {
 public:
  // Records the accept; refused while the RFQ already has an entry.
  util::Status reserve(const Accept& accept);

  // "accepted"/"filled" with both accepted fields: the entry becomes that quote and version;
  // without them nothing changes. "open", "rejected", "expired", "cancelled": the entry goes.
  util::Status reconcile(const RfqStatus& status);

  // The entry of an RFQ: (quote id, version).
  std::optional<std::pair<std::string, std::uint64_t>> entry(const std::string& rfq_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> entries_;
  // Set when an operation failed part-way: the map is no longer trusted.
  bool broken_ = false;
};

}  // namespace exchange::custom::gateway
