#pragma once

// The store write of the pricing pipeline: the next number of the account's id counter becomes the
// store's revision and the store is written whole. Callers hold the session's bound state.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/settings.hpp"

namespace util::async {
class Runtime;
}

namespace agent::rfq::orchestration {
struct Pricing;
}
namespace lane_b::make {
class Session;
}
namespace lane_b::make::controller {
class Controller;
}
namespace lane_b::make::transport {
class Transport;
}

namespace lane_b::make::active {

// What pricing one inbox item starts from: its context (no quote sink yet), the transport for the
// RFQ's exchange actions, the item's handling mode and the account's controller.
struct Priced {
  std::shared_ptr<agent::rfq::orchestration::Pricing> pricing;
  std::shared_ptr<transport::Transport> transport;
  types::HandlingMode mode = types::HandlingMode::approveRequests;
  std::shared_ptr<controller::Controller> controller;
};

// A counter value: an optional "+" and one or more digits, no larger than 2^64 - 1; anything
// else is storageUnavailable.
std::expected<std::uint64_t, types::MakeError> counter_value(std::string_view text);

// The counter is read on the runtime's blocking pool. A failed write leaves `saved` with its new
// revision and the file as it was.
boost::asio::awaitable<std::expected<void, types::MakeError>> save(util::async::Runtime& runtime,
                                                                   const Session& session,
                                                                   const Facts& facts,
                                                                   store::Saved& saved);

}  // namespace lane_b::make::active
