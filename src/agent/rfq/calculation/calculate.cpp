// The job-bound entry of the calculation engine, used by the RFQ tool server's calculation tool.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/context.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::calculation {

namespace {

// One run, holding the engine for as long as the run lives (an abandoned run may still unwind).
boost::asio::awaitable<std::expected<Output, Error>> run_held(
    std::shared_ptr<const Engine> engine, Deadline deadline, nlohmann::json inputs,
    std::string code, Budget budget, std::shared_ptr<process::ProcessGroups> registry,
    std::filesystem::path base) {
  co_return co_await engine->execute(deadline, std::move(inputs), std::move(code), budget,
                                     std::move(registry), std::move(base));
}

// Completes once the job is no longer current: cancelled (its stop signal moves), paused, past its
// deadline, or its run scope revoked.
boost::asio::awaitable<void> until_not_current(Context context) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stop = context.stop();
  const auto& job = *context.job();
  bool stop_open = true;
  while (context.is_active()) {
    if (stop_open) {
      const auto woke = co_await (stop.changed() || job.scope.cancelled() ||
                                  job.clock.sleep_until(job.deadline));
      if (woke.index() == 0) stop_open = std::get<0>(woke);
    } else {
      co_await (job.scope.cancelled() || job.clock.sleep_until(job.deadline));
    }
  }
}

bool same_rfq(const Context& context, const Inputs& inputs) {
  return inputs.rfq_id == context.rfq_id() && inputs.revision == context.revision();
}

}  // namespace

boost::asio::awaitable<std::expected<Output, Error>> Engine::calculate(
    std::shared_ptr<const Engine> engine, Context context, std::string code, Inputs inputs) {
  if (!context.is_active() || !same_rfq(context, inputs)) co_return std::unexpected(Error::Cancelled);
  const auto permit = context.calculation_permit();
  if (!permit) co_return std::unexpected(Error::AlreadyActive);
  nlohmann::json value;
  try {
    value = util::json::to_value(inputs);
  } catch (const std::exception&) {
    co_return std::unexpected(Error::InvalidBudget);
  }
  if (!same_rfq(context, inputs)) co_return std::unexpected(Error::Cancelled);

  const auto registry = context.calculation_processes();
  registry->resume();  // a stopped earlier run leaves it paused
  const Budget budget{.memory_mb = context.lifecycle()->memory_mb.load(),
                      .cpu_seconds = 2,
                      .output_bytes = 65536,
                      .file_bytes = 1048576,
                      .wall_time = std::chrono::seconds(5)};
  // The run races the job's currency: when the job stops being current first, the run is cancelled,
  // which kills its child and removes its folder before this returns.
  using namespace boost::asio::experimental::awaitable_operators;
  auto ran = co_await (run_held(std::move(engine), context.deadline(), std::move(value),
                                std::move(code), budget, registry, context.directory()) ||
                       until_not_current(context));
  if (ran.index() == 1 || !context.is_active()) co_return std::unexpected(Error::Cancelled);
  co_return std::move(std::get<0>(ran));
}

}  // namespace agent::rfq::calculation
