#include "lane_b/make/subscription_transport.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "lane_b/make/counter.hpp"


// g++ 12 reports a spurious -Wmismatched-new-delete on some coroutine frames (Asio's frames have
// their own allocation and release functions, which it pairs wrongly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lane_b::make::subscription_transport {

namespace asio = boost::asio;
using types::MakeError;

asio::awaitable<std::expected<std::vector<exchange::custom::maker::Subscription>, MakeError>>
current_subscriptions(const transport::Transport& transport, const util::async::Clock& clock) {
  const auto fail = [] {
    return std::unexpected(MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable));
  };
  const auto started = clock.now();
  std::optional<std::pair<std::int64_t, std::int64_t>> window;
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  std::set<std::string> ids;
  std::vector<exchange::custom::maker::Subscription> list;
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPages) co_return fail();
    if (!transport.current()) co_return fail();
    auto page = co_await transport.subscriptions(cursor);
    if (!page) co_return fail();
    std::int64_t end = 0;
    if (__builtin_add_overflow(page->as_of, std::int64_t{60'000}, &end) || end != page->snapshot_expires_at) {
      co_return fail();
    }
    if (window && *window != std::pair(page->as_of, page->snapshot_expires_at)) co_return fail();
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count() > 59) co_return fail();
    if (!window) window.emplace(page->as_of, page->snapshot_expires_at);
    for (auto& subscription : page->subscriptions) {
      if (!ids.insert(subscription.subscription_id).second) co_return fail();
      list.push_back(std::move(subscription));
    }
    if (!page->next_cursor) co_return list;
    if (!cursors.insert(*page->next_cursor).second) co_return fail();
    cursor = std::move(page->next_cursor);
  }
}

std::expected<void, MakeError> persist_revision(const std::filesystem::path& store_path, store::Saved& saved) {
  auto text = store::identity(store_path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  bool read = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(number, 10u, &number) ||
        __builtin_add_overflow(number, static_cast<std::uint64_t>(c - '0'), &number)) {
      read = false;
      break;
    }
  }
  if (!read) return std::unexpected(types::storage_unavailable());
  saved.revision = number;
  return store::save(store_path, saved);
}

}  // namespace lane_b::make::subscription_transport
