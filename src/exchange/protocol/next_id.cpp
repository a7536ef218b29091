/*
 * Defines the single counter that take_id advances in every thread.
 */
#include "exchange/protocol/next_id.hpp"

namespace exchange::protocol {

std::atomic<std::uint64_t> NEXT_ID{1};

}  // namespace exchange::protocol
