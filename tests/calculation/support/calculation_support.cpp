#include "calculation/support/calculation_support.hpp"

#include <cstdlib>
#include <string_view>

namespace calculation_test {

std::shared_ptr<const agent::rfq::calculation::Engine> real_engine() {
  static const auto engine = []() -> std::shared_ptr<const agent::rfq::calculation::Engine> {
    boost::asio::io_context context;
    auto runtime = run(context, agent::rfq::calculation::Runtime::discover());
    if (!runtime) return nullptr;
    return std::make_shared<const agent::rfq::calculation::Engine>(std::move(*runtime));
  }();
  return engine;
}

bool isolated_network() {
  const char* value = std::getenv("VELTRANO_ISOLATED_NETWORK");
  return value && std::string_view(value) == "1";
}

}  // namespace calculation_test
