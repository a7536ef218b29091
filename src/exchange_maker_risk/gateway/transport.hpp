#pragma once

// The program's only access to the exchange's maker risk settings resource: a read of the
// settings with their utilization, and a compare-and-set write. A failure carries no text, only
// its outcome class, on which the session decides what to tell the user and what to record.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "exchange_maker_risk/admission.hpp"
#include "exchange_maker_risk/settings.hpp"

namespace exchange_maker_risk::gateway {

enum class Error : std::uint8_t {
  NotAvailable,  // HTTP 404 or 503: the exchange does not offer the resource now
  Conflict,      // HTTP 409 with an error body: for a write, the expected version was stale
  Refused,       // another 4xx with an error body, or never sent because it was unfit
  Unknown,       // anything else: it may or may not have reached the exchange
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::expected<Settings, Error>> get(const Admission& admission) = 0;
  virtual boost::asio::awaitable<std::expected<Ack, Error>> put(const Admission& admission,
                                                                const Update& update) = 0;
};

}  // namespace exchange_maker_risk::gateway
