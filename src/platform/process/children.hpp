#pragma once

// The end of this process's children, before the process becomes another program: what is still
// a child at the exec stays one of the new program, which never started it and never reaps it.

#include <chrono>
#include <functional>

namespace platform::process {

// Waits until this process has no child left or `limit` has passed. A child that has ended is
// reaped here once it is still unreaped at the next check (whoever started it reaps it first
// otherwise); `turn` runs between checks (the main loop's pending work, which ends the web view's
// processes). Children still running at the limit are left as they are.
void wait_for_children(std::chrono::milliseconds limit, const std::function<void()>& turn = {});

}  // namespace platform::process
