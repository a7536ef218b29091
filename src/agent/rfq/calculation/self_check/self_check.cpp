#include "agent/rfq/calculation/engine.hpp"

namespace agent::rfq::calculation {

boost::asio::awaitable<std::expected<void, Error>> Engine::self_check(
    std::shared_ptr<const Engine>) {
  co_return std::unexpected(Error::Unavailable);
}

}  // namespace agent::rfq::calculation
