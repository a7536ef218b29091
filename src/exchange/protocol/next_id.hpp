#pragma once

#include <atomic>
#include <cstdint>

namespace exchange::protocol {

// The one process-wide source of client operation ids (and of the Take lane's request ids): starts
// at 1 in each run and never gives a value twice, whichever thread takes it.
extern std::atomic<std::uint64_t> NEXT_ID;

// One fetch-and-add on NEXT_ID: the id taken.
inline std::uint64_t take_id() { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace exchange::protocol
