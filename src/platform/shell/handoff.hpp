#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::shell {

// GLib hands work from one thread to another under locks of its own (an idle source's queue, a
// thread pool's queue), which the thread-sanitized build cannot see. The two ends of such a
// hand-off are declared to it here, so that what the sending thread wrote before handing `token`
// over counts as written before the receiving thread takes it. Elsewhere they do nothing.
inline void hand_over([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#endif
}

inline void take_over([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#endif
}

}  // namespace platform::shell
