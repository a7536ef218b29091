#pragma once

// A complete maker listing read page by page through one snapshot of the exchange: at most 100
// pages, each with a window of exactly 60,000 ms and the first page's window (and whatever else
// the caller compares), each item's id and each cursor once, within 60 seconds of the first
// request, the transport current before each page. Included only where a listing is read.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lane_b/make/transport/transport.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make::transport {

inline constexpr int kMaxPages = 100;

// Whole seconds since `since` are at most 59.
inline bool within_minute(const util::async::Clock& clock, util::async::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count() <= 59;
}

// `request` reads one page of the listing, whose records are `items`; `id_of` names a record and
// `same` compares a later page with the first (whose records are gone by then) beyond the window.
// None on any failure, a transport error among them.
template <typename Page, typename Item>
boost::asio::awaitable<std::optional<std::vector<Item>>> read_pages(
    const Transport& transport, const util::async::Clock& clock,
    boost::asio::awaitable<Result<Page>> (Transport::*request)(std::optional<std::string>) const,
    std::vector<Item> Page::*items, const std::string& (*id_of)(const Item&),
    bool (*same)(const Page& first, const Page& page)) {
  constexpr std::int64_t kSnapshotLifeMs = 60'000;
  const auto started = clock.now();
  std::optional<Page> first;  // its records moved out
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  std::set<std::string> ids;
  std::vector<Item> list;
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPages) co_return std::nullopt;
    if (!transport.current()) co_return std::nullopt;
    auto page = co_await (transport.*request)(cursor);
    if (!page) co_return std::nullopt;
    std::int64_t end = 0;
    if (__builtin_add_overflow(page->as_of, kSnapshotLifeMs, &end) || end != page->snapshot_expires_at) {
      co_return std::nullopt;
    }
    if (first && (page->as_of != first->as_of || page->snapshot_expires_at != first->snapshot_expires_at ||
                  !same(*first, *page))) {
      co_return std::nullopt;
    }
    if (!within_minute(clock, started)) co_return std::nullopt;
    for (auto& item : (*page).*items) {
      if (!ids.insert(id_of(item)).second) co_return std::nullopt;
      list.push_back(std::move(item));
    }
    ((*page).*items).clear();
    auto next = std::move(page->next_cursor);
    if (!first) first = std::move(*page);
    if (!next) co_return list;
    if (!cursors.insert(*next).second) co_return std::nullopt;
    cursor = std::move(next);
  }
}

}  // namespace lane_b::make::transport
