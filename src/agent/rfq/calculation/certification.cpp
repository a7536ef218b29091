/*
 * Ties runtime discovery and the self-check to one process-wide certification, so callers of
 * `initialize_until` share a running check and its result.
 */
#include "agent/rfq/calculation/certification.hpp"

namespace agent::rfq::calculation {

std::shared_ptr<EngineCertification> certification() {
  // The static is initialised once even when first calls race, and `ensure` needs shared ownership
  // for its `shared_from_this`.
  static const auto instance = std::make_shared<EngineCertification>(
      [](const Engine& engine) { return engine.is_valid(); });
  return instance;
}

boost::asio::awaitable<EngineCertification::Outcome> discover_and_check() {
  auto runtime = co_await Runtime::discover();
  if (!runtime) co_return std::unexpected(Error::Unavailable);
  auto engine = std::make_shared<const Engine>(std::move(*runtime));
  // The engine is handed out only after its own probes pass.
  auto checked = co_await Engine::self_check(engine);
  if (!checked) co_return std::unexpected(checked.error());
  co_return engine;
}

boost::asio::awaitable<std::expected<std::shared_ptr<const Engine>, Error>>
Engine::initialize_until(Deadline deadline) {
  co_return co_await certification()->ensure(deadline, &discover_and_check);
}

}  // namespace agent::rfq::calculation
