#pragma once

#include <string>
#include <string_view>

namespace agent::process {

// Every child the runner starts carries this variable, with a value of its own run, and its
// descendants inherit it: that is how a descendant that left the child's process group (setsid)
// is still found when the run ends.
inline constexpr std::string_view kRunMarkerVariable = "VELTRANO_AGENT_RUN";

// Makes this process the reaper of its orphaned descendants, so that none of them leaves its
// subtree. Once per process.
void become_subreaper();

// SIGKILL to every living descendant of this process whose environment holds the run's marker,
// repeated until none is found; the killed ones are reaped when they are this process's children.
void kill_marked_descendants(const std::string& marker);

// Takes a pidfd of a killed child that has not exited yet; it is reaped later (every call reaps
// the ones that are gone by then).
void adopt_for_reaping(int pidfd);

}  // namespace agent::process
