#pragma once

// The store write of the pricing pipeline: the next number of the account's id counter becomes the
// store's revision and the store is written whole. Callers hold the session's bound state.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/error.hpp"

namespace util::async {
class Runtime;
}

namespace lane_b::make {
class Session;
}

namespace lane_b::make::active {

// The counter is read on the runtime's blocking pool. A failed write leaves `saved` with its new
// revision and the file as it was.
boost::asio::awaitable<std::expected<void, types::MakeError>> save(util::async::Runtime& runtime,
                                                                   const Session& session,
                                                                   const Facts& facts,
                                                                   store::Saved& saved);

}  // namespace lane_b::make::active
