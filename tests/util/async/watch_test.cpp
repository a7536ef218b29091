/*
 * Checks how receivers of a shared value learn of new values, of explicit notifications and of the
 * end of the Watch. Most single-threaded tests start Reader::follow as a task, act on the Watch,
 * and call settle() before looking at what the reader recorded. Sends made without a settle in
 * between collapse into one wake-up with the latest value. The last test repeats this with real
 * threads, where the number of values seen varies but their order does not.
 */
#include "util/async/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/async/runtime.hpp"
#include "util/support/coroutines.hpp"

namespace {

using util::async::Watch;
using util_test::settle;
using util_test::Started;

// Records every value a receiver wakes up to, until the Watch is gone.
struct Reader {
  std::vector<int> seen;
  bool closed = false;

  // The receiver is taken by value, so the coroutine frame owns it. The Reader itself is reached
  // through `this` and must stay in place until the task ends.
  boost::asio::awaitable<void> follow(Watch<int>::Receiver receiver) {
    for (;;) {
      const bool changed = co_await receiver.changed();
      if (!changed) break;
      seen.push_back(*receiver.borrow());
    }
    closed = true;
  }
};

TEST(Watch, ReadersWakeOnceForTheLatestValueAndLearnOfTheEnd) {
  boost::asio::io_context context;
  auto watch = std::make_unique<Watch<int>>(0);
  // Sized once and never grown, because the running coroutines point at these elements.
  std::vector<Reader> readers(3);
  std::vector<std::unique_ptr<Started>> running;
  for (auto& reader : readers)
    running.push_back(std::make_unique<Started>(context, reader.follow(watch->subscribe())));
  settle(context);

  // Three sends while the readers are waiting: each reader wakes once and sees only the last.
  watch->send(1);
  watch->send(2);
  watch->send(3);
  settle(context);
  for (const auto& reader : readers) EXPECT_EQ(reader.seen, std::vector<int>{3});

  watch->send(4);
  settle(context);
  for (const auto& reader : readers) EXPECT_EQ(reader.seen, (std::vector<int>{3, 4}));

  // The receivers live on in the coroutines. Their pending changed() must now return false, which
  // ends each loop without recording another value.
  watch.reset();
  settle(context);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_TRUE(readers[i].closed);
    EXPECT_TRUE(running[i]->outcome().succeeded());
    EXPECT_EQ(readers[i].seen, (std::vector<int>{3, 4}));
  }
}

TEST(Watch, SubscribersStartFromTheCurrentValueAndOutliveTheWatch) {
  std::optional<Watch<std::string>::Receiver> receiver;
  {
    Watch<std::string> watch("first");
    watch.send("second");
    // The initial value has version 0, so one send makes it 1. A later subscriber counts that
    // version as already seen.
    EXPECT_EQ(watch.version(), 1u);
    receiver.emplace(watch.subscribe());
    EXPECT_FALSE(receiver->has_changed());
    EXPECT_EQ(*receiver->borrow(), "second");
    watch.send("third");
    // borrow() reads without marking the value as seen; borrow_and_update() does both, which is
    // why has_changed() turns false only after it.
    EXPECT_TRUE(receiver->has_changed());
    EXPECT_EQ(*receiver->borrow_and_update(), "third");
    EXPECT_FALSE(receiver->has_changed());
    watch.send("last");
  }
  // A value sent before the end is still delivered, then the end.
  boost::asio::io_context context;
  std::vector<bool> answers;
  auto twice = [](Watch<std::string>::Receiver* receiver,
                  std::vector<bool>* answers) -> boost::asio::awaitable<void> {
    answers->push_back(co_await receiver->changed());
    answers->push_back(co_await receiver->changed());
  };
  Started task(context, twice(&*receiver, &answers));
  settle(context);
  // The unread "last" gives the first true. With nothing newer and the Watch gone, the second call
  // returns false instead of waiting.
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(*receiver->borrow(), "last");
}

TEST(Watch, ANotifyWakesReceiversWithTheNewestValue) {
  boost::asio::io_context context;
  Watch<int> watch(1);
  Reader reader;
  Started following(context, reader.follow(watch.subscribe()));
  settle(context);

  watch.send(2);
  watch.notify();  // after a newer send: the receiver must not see 1 again
  settle(context);
  // Only the last entry is checked, because the send and the notify may wake the reader once or
  // twice.
  EXPECT_EQ(reader.seen.back(), 2);
  EXPECT_EQ(*watch.borrow(), 2);
  // A notify counts as a version although the value stays the same: the send made it 1, the notify
  // 2.
  EXPECT_EQ(watch.version(), 2u);

  const std::size_t woken = reader.seen.size();
  watch.notify();
  settle(context);
  // One more wake-up with the same value. The parentheses matter: they ask for woken + 1 copies of
  // 2, while braces would list two elements.
  EXPECT_EQ(reader.seen, std::vector<int>(woken + 1, 2));
  EXPECT_EQ(watch.version(), 3u);
}

TEST(Watch, ACancelledReaderLeavesWithoutDisturbingTheOthers) {
  boost::asio::io_context context;
  Watch<int> watch(0);
  Reader stays, leaves;
  Started staying(context, stays.follow(watch.subscribe()));
  Started leaving(context, leaves.follow(watch.subscribe()));
  settle(context);

  leaving.cancel();
  settle(context);
  EXPECT_TRUE(leaving.outcome().aborted());

  watch.send(7);
  settle(context);
  EXPECT_EQ(stays.seen, std::vector<int>{7});
  EXPECT_TRUE(leaves.seen.empty());
  EXPECT_FALSE(staying.outcome().done);
}

// Sets `*gone` when the coroutine holding it is destroyed.
class Marker {
 public:
  explicit Marker(bool* gone) : gone_(gone) {}
  // Passing the marker into the coroutine moves it, so the source gives up the pointer. Otherwise
  // a destroyed temporary would set the flag while the coroutine still lives.
  Marker(Marker&& other) noexcept : gone_(std::exchange(other.gone_, nullptr)) {}
  ~Marker() {
    if (gone_) *gone_ = true;
  }

 private:
  bool* gone_;
};

// Waits on a Watch that only this coroutine keeps: nothing but the end of its context ends it.
boost::asio::awaitable<void> wait_on_own_watch(std::shared_ptr<Watch<int>> watch, Marker) {
  // The frame holds the Watch whose end would wake it, so the wait cannot end by itself.
  auto receiver = watch->subscribe();
  co_await receiver.changed();
}

TEST(Watch, AReaderKeepingItsOwnWatchIsDestroyedWithItsContext) {
  bool gone = false;
  {
    boost::asio::io_context context;
    // Detached, so no task handle exists that could cancel the coroutine. Leaving the block
    // destroys the context, and the suspended frame with its marker must go too.
    boost::asio::co_spawn(context, wait_on_own_watch(std::make_shared<Watch<int>>(0), Marker(&gone)),
                          boost::asio::detached);
    settle(context);
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

TEST(Watch, ReadersOnManyThreadsSeeIncreasingValuesEndingWithTheLast) {
  constexpr int kLast = 20000;
  util::async::Runtime runtime({.workers = 4});
  Watch<int> watch(0);
  std::vector<std::vector<int>> seen(4);
  std::vector<util::async::Task> tasks;
  for (auto& values : seen) {
    tasks.push_back(runtime.spawn(
        [](Watch<int>::Receiver receiver, std::vector<int>& out) -> boost::asio::awaitable<void> {
          for (;;) {
            const bool changed = co_await receiver.changed();
            if (!changed) break;
            // A newer value may arrive between the wake-up and this read. Woken for 5, the reader
            // may already read 6; unless 6 is marked as seen here, the next changed() would return
            // at once and 6 would be recorded twice.
            out.push_back(*receiver.borrow_and_update());
            if (out.back() == kLast) break;
          }
        }(watch.subscribe(), values)));
  }
  for (int value = 1; value <= kLast; ++value) watch.send(value);  // never waits for the readers
  // Every task must be over before this thread reads the vectors that the workers fill.
  for (auto& task : tasks) runtime.block_on(task.wait());
  for (const auto& values : seen) {
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), kLast);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());  // no value twice
  }
}

}  // namespace
