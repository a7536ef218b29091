#include "agent/rfq/calculation/engine.hpp"

#include <nlohmann/json.hpp>

namespace agent::rfq::calculation {

Engine::Engine(Runtime runtime, sandbox::Sockets sockets)
    : runtime_(std::move(runtime)), sockets_(sockets) {}

bool Engine::is_valid() const { return runtime_.unchanged(); }

boost::asio::awaitable<std::expected<Output, Error>> Engine::execute(
    Deadline deadline, nlohmann::json inputs, std::string code, Budget budget,
    std::shared_ptr<process::ProcessGroups> registry, std::optional<std::filesystem::path> base,
    Sampler sampler) const {
  return execute_monitored(deadline, std::move(inputs), std::move(code), budget,
                           std::move(registry), std::move(base), std::move(sampler), false);
}

boost::asio::awaitable<std::expected<Output, Error>> Engine::execute_monitored(
    Deadline, nlohmann::json, std::string, Budget, std::shared_ptr<process::ProcessGroups>,
    std::optional<std::filesystem::path>, Sampler, bool) const {
  co_return std::unexpected(Error::Unavailable);
}

}  // namespace agent::rfq::calculation
