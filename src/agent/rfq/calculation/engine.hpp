#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/process/groups.hpp"
#include "agent/rfq/calculation/budget.hpp"
#include "agent/rfq/calculation/error.hpp"
#include "agent/rfq/calculation/output.hpp"
#include "agent/rfq/calculation/runtime.hpp"
#include "agent/rfq/calculation/sandbox/policy.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq {
class Context;
}

namespace agent::rfq::calculation {

struct Inputs;

// A memory sampler: (sampled, resident bytes) of a process id.
using Sampler = std::function<std::pair<bool, std::uint64_t>(std::uint32_t)>;

// A monotonic instant after which a run may not continue.
using Deadline = util::async::Clock::time_point;

// Runs generated Python code on one RFQ's inputs in the fenced runtime and gives back what it
// printed. Made only from a certified runtime; immutable and shared between the certification,
// the pool and running calculations. Every run has a fresh run folder, removed when it ends, and
// leaves no process behind.
class Engine {
 public:
  explicit Engine(Runtime runtime, sandbox::Sockets sockets = sandbox::Sockets::None);

  const Runtime& runtime() const { return runtime_; }

  // True while the runtime's executable is unchanged.
  bool is_valid() const;

  // One run. `inputs` becomes the code's `inputs`; the run directory goes under `base` when
  // given (else into the system's temporary folder); `sampler` replaces the resident-size reading.
  boost::asio::awaitable<std::expected<Output, Error>> execute(
      Deadline deadline, nlohmann::json inputs, std::string code, Budget budget,
      std::shared_ptr<process::ProcessGroups> registry,
      std::optional<std::filesystem::path> base = std::nullopt, Sampler sampler = {}) const;

  // `execute` with the self-check's CPU probe flag: a 30 s wall limit, CPU accounting, and the
  // child's end judged by how it was killed.
  boost::asio::awaitable<std::expected<Output, Error>> execute_monitored(
      Deadline deadline, nlohmann::json inputs, std::string code, Budget budget,
      std::shared_ptr<process::ProcessGroups> registry, std::optional<std::filesystem::path> base,
      Sampler sampler, bool self_check) const;

  // The calculation tool's run for one RFQ job: Cancelled unless the job is current and the
  // inputs are its RFQ's; AlreadyActive while another calculation of the job holds its permit;
  // then one run in the job's folder and registry, under the job's deadline and the pool's memory
  // budget (2 s of CPU, 65,536 bytes of output, 1 MiB files, 5 s), abandoned (Cancelled) as soon
  // as the job stops being current.
  static boost::asio::awaitable<std::expected<Output, Error>> calculate(
      std::shared_ptr<const Engine> engine, Context context, std::string code, Inputs inputs);

  // Runs the hostile probes and the limit probes through `engine`: success, or the error that
  // stopped the first failing probe.
  static boost::asio::awaitable<std::expected<void, Error>> self_check(
      std::shared_ptr<const Engine> engine);

  // The certified engine of this process: discovery, then the self-check, shared by every
  // caller through the certification; waits at most until `deadline`.
  static boost::asio::awaitable<std::expected<std::shared_ptr<const Engine>, Error>>
  initialize_until(Deadline deadline);

 private:
  Runtime runtime_;
  sandbox::Sockets sockets_;
};

}  // namespace agent::rfq::calculation
