/*
 * Joins the store's save to a session by deriving the account's file path from the session's base
 * directory and the facts.
 */
#include "lane_b/make/active.hpp"

#include "lane_b/make/session.hpp"

namespace lane_b::make::active {

boost::asio::awaitable<std::expected<void, types::MakeError>> save(util::async::Runtime& runtime,
                                                                   const Session& session,
                                                                   const Facts& facts,
                                                                   store::Saved& saved) {
  // `saved` is held by reference, so it must outlive the awaited write.
  co_return co_await store::save_new_revision(
      runtime, store::path(session.base_directory(), facts.flavor, facts.account_id), saved);
}

}  // namespace lane_b::make::active
