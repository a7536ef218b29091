#pragma once

#include <cstdint>

#include "agent/run_scope.hpp"
#include "util/result.hpp"

namespace lane_b::compile {

// The Take describe compile of one turn; it carries the run scope the turn races against.
class Context {
 public:
  virtual ~Context() = default;
  // Marks the compile started; "Take draft scope ended" once it was cancelled or finished.
  virtual util::Status started() = 0;
  virtual const agent::run_scope::RunScope& scope() const = 0;
  // Ends the compile at once: its scope is revoked and nothing it staged counts any more.
  virtual void cancel() { scope().revoke(); }
  // The number the Take lane gave the compile; the run's identifier.
  virtual std::uint64_t number() const = 0;
};

}  // namespace lane_b::compile
