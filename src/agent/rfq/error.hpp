#pragma once

// The job pool's refusals, each with the pricing outcome code that the pricing job and the AI run
// report for it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/detection/cli_kind.hpp"
#include "agent/rfq/orchestration/error.hpp"

namespace agent::rfq {

inline constexpr std::string_view kCalculationNotReady = "Sandboxed calculation is not available yet";

struct Error {
  enum Kind : std::uint8_t {
    Stopped,          // paused, a pause in progress or since the relevant generation
    Capacity,         // as many jobs as the configured capacity
    AlreadyActive,    // the RFQ already has a job, or the job's calculation permit is taken
    Expired,          // the quote window or the job's deadline has passed
    InvalidSpec,      // the inputs describe no job: a bad RFQ id, revision, server time or window
    InvalidCapacity,  // a capacity outside 1 to 50
    Unavailable,      // no certified calculation engine (with the program's kind)
    Cancelled,        // the job stopped being current before its deadline
    Process,          // the agent program could not be started or its output read
    Internal,         // no runtime, the working directory, or admission numbers exhausted
  };

  Kind kind = Internal;
  std::optional<detection::CliKind> program;  // with Unavailable from `Pool::try_start`

  Error(Kind k) : kind(k) {}  // NOLINT: a kind is an error
  static Error unavailable(detection::CliKind cli) {
    Error out(Unavailable);
    out.program = cli;
    return out;
  }

  // "stopped", "capacity", "already_active", "expired", "cancelled"; "unavailable" otherwise.
  orchestration::Code code() const;
  // "Sandboxed calculation is not available yet" for Unavailable; empty otherwise.
  std::string_view text() const;

  bool operator==(const Error&) const = default;
};

}  // namespace agent::rfq
