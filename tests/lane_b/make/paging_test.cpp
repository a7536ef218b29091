// The paging rules of the two complete listings a recovery reads (the maker's quotes snapshot and
// the subscriptions), as tables over a scripted transport on a manual clock, and the store's save
// under a fresh revision.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "lane_b/make/counter.hpp"
#include "lane_b/make/recovery/quotes.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/subscription_transport.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

namespace asio = boost::asio;
namespace maker = exchange::custom::maker;
using namespace std::chrono_literals;
using transport::MakerError;
using transport::Result;

// Runs one table of scripted listings through both paging readers, the one for quotes and the one
// for subscriptions, so that the two are held to the same rules. A Case combines a Listing, from
// which fill() makes the i-th page, with an optional setup that moves the clock or the binding
// between pages. The reader under test runs to its end in run(), and the test compares the number
// of pages asked for and the number of items, or the error. All page times are offsets from this
// base value.
constexpr std::int64_t kAsOf = 1'767'224'400'000;

// Pages made by `page(i)` for the i-th request (from 0); `before(i)` runs just before it.
class Scripted final : public transport::Transport {
 public:
  // A test sets the function for the listing it reads. Calling the one left empty would throw
  // std::bad_function_call.
  std::function<Result<maker::QuotesPage>(int)> quote_page;
  std::function<Result<maker::SubscriptionsPage>(int)> subscription_page;
  std::function<void(int)> before = [](int) {};
  // Mutable because the transport's methods are const, yet the script has to count requests and
  // record their cursors.
  mutable int asked = 0;
  mutable std::vector<std::optional<std::string>> cursors;
  bool is_current = true;

  const std::string& account() const override { return name_; }
  const std::string& key_id() const override { return name_; }
  bool current() const override { return is_current; }
  asio::awaitable<Result<maker::QuotesPage>> quotes(std::optional<std::string> cursor) const override {
    cursors.push_back(cursor);
    // Runs with the index of the page about to be answered, so a hook for i == 1 acts after the
    // first page was received and before the second is returned.
    before(asked);
    // The index is passed first and raised afterwards, so the first page is 0 and the final value
    // is the number of requests.
    co_return quote_page(asked++);
  }
  asio::awaitable<Result<maker::SubscriptionsPage>> subscriptions(std::optional<std::string> cursor) const override {
    cursors.push_back(cursor);
    before(asked);
    co_return subscription_page(asked++);
  }
  asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettings>> maker_settings() const override {
    // The paging readers have no need of this call or the ones below. A reader that came to use
    // one would get an error and fail its cases.
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }
  asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettingsAck>> update_maker_settings(
      exchange::custom::gateway::settings::MakerSettingsUpdate) const override {
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }
  asio::awaitable<Result<maker::FreshRisk>> risk() const override {
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }
  asio::awaitable<Result<maker::Rfq>> rfq(std::string) const override {
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }
  asio::awaitable<Result<exchange::custom::Ack>> mutate(exchange::custom::gateway::Command) const override {
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }
  asio::awaitable<Result<maker::WithdrawAllAck>> withdraw_all(std::uint64_t) const override {
    co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
  }

 private:
  std::string name_ = "acct";
};

maker::Entry entry(std::string rfq_id) {
  maker::Entry e;
  e.offer.rfq_id = std::move(rfq_id);
  return e;
}

maker::Subscription subscription(std::string id) {
  maker::Subscription s;
  s.subscription_id = std::move(id);
  return s;
}

// `pages` pages of two items each, page i named "p<i>a", "p<i>b", the last without a cursor.
struct Listing {
  int pages = 1;
  // Exactly 60 seconds after the base time, the shortest window the readers accept: the table's
  // row with 59,999 ms is refused after its first page.
  std::int64_t expires = kAsOf + 60'000;
  // Gets the page index, the snapshot time, the item ids and the next cursor, and may change the
  // last three to break a single rule.
  std::function<void(int, std::int64_t&, std::vector<std::string>&, std::optional<std::string>&)> spoil =
      [](int, std::int64_t&, std::vector<std::string>&, std::optional<std::string>&) {};
};

struct Case {
  std::string name;
  Listing listing;
  // Rows that give {} here replace this default with an empty function, which is why the tests
  // check it before calling.
  std::function<void(Scripted&, util::async::ManualClock&)> setup = [](Scripted&, util::async::ManualClock&) {};
  std::optional<std::size_t> items;  // none: the read fails
  // Counts the request whose page was refused too, so it shows how early the reader gave up.
  int asked;
};

std::vector<Case> cases() {
  // Three pages of two items give 6 items in 3 requests. A faulty second page stops the read at 2
  // requests, and nothing from the first page is returned. In the repeated cursor row, page 1
  // hands out "c0" again, and following it would go round in a circle. The listing of 1,000 pages
  // is given up after 100 requests.
  return {
      {"one page", {}, {}, 2, 1},
      {"three pages", {.pages = 3}, {}, 6, 3},
      {"an empty first page", {.spoil = [](int, auto&, auto& ids, auto&) { ids.clear(); }}, {}, 0, 1},
      {"a window one millisecond short", {.expires = kAsOf + 59'999}, {}, std::nullopt, 1},
      {"a second page of another snapshot",
       {.pages = 2, .spoil = [](int i, std::int64_t& as_of, auto&, auto&) { as_of += i; }}, {}, std::nullopt, 2},
      {"an item repeated on a later page",
       {.pages = 2, .spoil = [](int i, auto&, auto& ids, auto&) { if (i == 1) ids[1] = "p0a"; }}, {}, std::nullopt, 2},
      {"a cursor received twice",
       {.pages = 3, .spoil = [](int i, auto&, auto&, auto& next) { if (i == 1) next = "c0"; }}, {}, std::nullopt, 2},
      {"a hundred pages and more", {.pages = 1000}, {}, std::nullopt, 100},
      {"a page after 60 seconds", {.pages = 2},
       [](Scripted& t, util::async::ManualClock& clock) {
         // The minute passes while the second page is under way. That page arrives at 60,000 ms
         // and is too late, although it was asked for in time.
         t.before = [&clock](int i) { if (i == 1) clock.advance(60s); };
       },
       std::nullopt, 2},
      {"59 seconds are still in time", {.pages = 2},
       [](Scripted& t, util::async::ManualClock& clock) {
         // One millisecond below the limit, so both pages count and all 4 items are returned.
         t.before = [&clock](int i) { if (i == 1) clock.advance(59'999ms); };
       },
       4, 2},
      {"the binding moved between pages", {.pages = 2},
       [](Scripted& t, util::async::ManualClock&) {
         // The binding is lost during the first request. The count of 1 shows that the reader
         // checks it after the page and does not ask for the second.
         t.before = [&t](int) { t.is_current = false; };
       },
       std::nullopt, 1},
  };
}

// The i-th page of a listing: (as_of, expires, ids, next cursor).
template <typename Page>
void fill(const Listing& listing, int i, Page& page, std::vector<std::string>& ids) {
  page.as_of = kAsOf;
  page.snapshot_expires_at = listing.expires;
  ids = {"p" + std::to_string(i) + "a", "p" + std::to_string(i) + "b"};
  // With three pages, page 0 leads on with "c0", page 1 with "c1", and page 2 has no cursor, which
  // ends the listing.
  if (i + 1 < listing.pages) page.next_cursor = "c" + std::to_string(i);
  // Comes last so that a case can overwrite the correct values. With as_of += i, page 0 stays as
  // it is and page 1 belongs to a snapshot one millisecond later.
  listing.spoil(i, page.as_of, ids, page.next_cursor);
}

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // Returns when the coroutine has finished and no work is left, so the future is ready below. An
  // exception from the task is rethrown by get().
  io.run();
  return future.get();
}

TEST(QuotesPaging, FollowsOneSnapshotToItsEnd) {
  for (const auto& c : cases()) {
    util::async::ManualClock clock;
    Scripted transport;
    // Captures by reference, which holds because the case, the transport and the read all end
    // within this round of the loop.
    transport.quote_page = [&](int i) -> Result<maker::QuotesPage> {
      maker::QuotesPage page;
      std::vector<std::string> ids;
      fill(c.listing, i, page, ids);
      for (const auto& id : ids) page.entries.push_back(entry(id));
      return page;
    };
    if (c.setup) c.setup(transport, clock);
    auto read = run(recovery::quotes(transport, clock));
    EXPECT_EQ(transport.asked, c.asked) << c.name;
    if (c.items) {
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(read->size(), *c.items) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      // One text for whichever rule was broken. The request count above is what tells the cases
      // apart.
      EXPECT_EQ(read.error().message, "Exchange status checks are unavailable. Make stays paused.") << c.name;
    }
  }
}

TEST(QuotesPaging, PagesOfOtherTotalsOrATransportErrorFail) {
  util::async::ManualClock clock;
  Scripted transport;
  transport.quote_page = [](int i) -> Result<maker::QuotesPage> {
    maker::QuotesPage page{kAsOf, kAsOf + 60'000, i == 0 ? std::optional<std::string>("c0") : std::nullopt, {}, {}};
    // Page 0 reports 0 live quotes and page 1 reports 1. The times agree, so the differing totals
    // alone make the read fail.
    page.totals.live_quote_count = static_cast<std::uint64_t>(i);
    return page;
  };
  EXPECT_FALSE(run(recovery::quotes(transport, clock)).has_value());
  // The first request carries no cursor and the second the one received, unchanged.
  EXPECT_EQ(transport.cursors, (std::vector<std::optional<std::string>>{std::nullopt, "c0"}));
  // The transport is reused with its count already at 2, so this script ignores the index and
  // fails on the first page asked for.
  transport.quote_page = [](int) -> Result<maker::QuotesPage> {
    return std::unexpected(MakerError::of(MakerError::Kind::invalidResponse));
  };
  EXPECT_FALSE(run(recovery::quotes(transport, clock)).has_value());
}

TEST(SubscriptionPaging, FollowsOneSnapshotToItsEnd) {
  for (const auto& c : cases()) {
    util::async::ManualClock clock;
    Scripted transport;
    transport.subscription_page = [&](int i) -> Result<maker::SubscriptionsPage> {
      maker::SubscriptionsPage page;
      std::vector<std::string> ids;
      fill(c.listing, i, page, ids);
      for (const auto& id : ids) page.subscriptions.push_back(subscription(id));
      return page;
    };
    if (c.setup) c.setup(transport, clock);
    // Held to the same table as the quotes, but this reader reports its failures with a different
    // message.
    auto read = run(subscription_transport::current_subscriptions(transport, clock));
    EXPECT_EQ(transport.asked, c.asked) << c.name;
    if (c.items) {
      ASSERT_TRUE(read.has_value()) << c.name;
      ASSERT_EQ(read->size(), *c.items) << c.name;
      // The empty first page is a successful read with no items, so there is no front to look at.
      // Otherwise the first item shows that the pages were joined in the order received.
      if (!read->empty()) {
        EXPECT_EQ(read->front().subscription_id, "p0a") << c.name;
      }
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, "Make is unavailable. Check exchange access and reconciliation.") << c.name;
    }
  }
}

TEST(PersistRevision, SavesTheStoreUnderTheCountersNextNumber) {
  util_test::TempDir dir;
  const auto path = dir.path() / "make" / "acct.json";
  std::filesystem::create_directories(path.parent_path());
  // Draws the numbers 1 to 41 from the counter beside the store without saving anything, so the
  // next is 42. A revision derived from the store's own old value would not reach it.
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(store::identity(path).has_value());
  store::Saved saved;
  ASSERT_TRUE(subscription_transport::persist_revision(path, saved).has_value());
  // The new revision is written back into the caller's copy as well as into the file read below,
  // so the two do not drift apart.
  EXPECT_EQ(saved.revision, 42u);
  EXPECT_EQ(store::load(path).value().revision, 42u);
}

}  // namespace
}  // namespace lane_b::make
