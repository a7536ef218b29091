#include "lane_b/make/transport/bearer.hpp"

namespace lane_b::make::transport {

using exchange::custom::gateway::maker::MakerError;

std::expected<Bearer, MakerError> Bearer::create(
    std::shared_ptr<exchange::custom::gateway::Gateway> gateway, keychain::DeviceKey key,
    util::async::WatchReceiver<std::uint64_t> generation) {
  if (!gateway) return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  const bool bound = key.key_id && !key.key_id->empty() && key.account_id && !key.account_id->empty();
  if (!bound) return std::unexpected(MakerError::of(MakerError::Kind::invalidRequest));
  const std::uint64_t seen = *generation.borrow_and_update();
  return Bearer(std::move(gateway), std::move(key), std::move(generation), seen);
}

bool Bearer::current() const { return *receiver_.borrow() == generation_; }

}  // namespace lane_b::make::transport
