#pragma once

#include <functional>

namespace lane_b_test {

// Runs `work` in a traced child process once to count the system-call stops it makes (each call
// stops on entry and on exit), then once more for every stop k = 0 … n, killing the child with
// SIGKILL when it reaches stop k; `check(k)` runs after each killed child is gone. `work` runs in
// the child only, which ends with _exit. Returns n.
int for_each_kill_point(const std::function<void()>& work, const std::function<void(int)>& check);

}  // namespace lane_b_test
