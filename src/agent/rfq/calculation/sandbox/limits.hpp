#pragma once

#include <expected>

#include "agent/process/command.hpp"
#include "agent/rfq/calculation/budget.hpp"
#include "agent/rfq/calculation/error.hpp"
#include "agent/rfq/calculation/runtime.hpp"
#include "agent/rfq/calculation/sandbox/policy.hpp"

namespace agent::rfq::calculation::sandbox {

// The most open descriptors the parent may have for the child's descriptor closing to be
// prepared.
inline constexpr std::uint64_t kMaxDescriptorLimit = 1'048'576;

// Prepares, in the parent, everything the child's fence needs (the file-system ruleset, the
// system-call filter, the limits) and installs on `command` the pre-exec hook that applies it in
// the child: no new privileges, no capabilities, a session of its own, the ruleset, every
// inherited descriptor closed at exec, the budget's limits, then the filter. `Unavailable` when
// the kernel cannot fence (no Landlock or seccomp), the descriptor limit cannot be read or is
// above 1,048,576, or a part of the fence cannot be prepared.
std::expected<void, Error> resource_limits(process::Command& command, const Budget& budget,
                                           const Runtime& runtime, const RunPaths& paths,
                                           Sockets sockets = Sockets::None);

// True when this kernel offers what the fence needs (Landlock and seccomp filters).
bool kernel_can_fence();

}  // namespace agent::rfq::calculation::sandbox
