/*
 * Checks both ends of a channel that carries a single value: what the receiver gets when the
 * sender sends or disappears, and what the sender learns when the receiver is gone. The tests run
 * receive_into as a task and call settle() after an action, so that the task has gone as far as it
 * can before its Received record is read. Cancelled and timed-out waits are covered too; both must
 * leave the channel usable.
 */
#include "util/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "util/async/clock.hpp"
#include "util/support/coroutines.hpp"

namespace {

using Reply = util::async::Oneshot<std::string>;
using util_test::settle;
using util_test::Started;

struct Received {
  // Kept apart from the value because an empty value is also a valid result: it means that the
  // sender is gone, not that the wait goes on.
  bool done = false;
  std::optional<std::string> value;
};

boost::asio::awaitable<void> receive_into(Reply::Receiver& receiver, Received& out) {
  // A cancelled receive leaves by exception here, so neither field is touched. Both references
  // must outlive the task.
  out.value = co_await receiver.receive();
  out.done = true;
}

TEST(Oneshot, TheReceiverGetsTheValueOrLearnsTheSenderIsGone) {
  enum class Sender { sends_before, sends_later, dropped_before, dropped_later };
  const struct {
    Sender sender;
    std::optional<std::string> expected;
  } cases[] = {
      {Sender::sends_before, "reply"},
      {Sender::sends_later, "reply"},
      {Sender::dropped_before, std::nullopt},
      {Sender::dropped_later, std::nullopt},
  };
  for (const auto& c : cases) {
    boost::asio::io_context context;
    auto [sender, receiver] = Reply::channel();
    // The optional lets the test destroy the sender at a chosen moment with reset().
    auto held = std::make_optional(std::move(sender));
    if (c.sender == Sender::sends_before) {
      EXPECT_TRUE(held->send("reply"));
    }
    if (c.sender == Sender::dropped_before) held.reset();

    Received received;
    Started task(context, receive_into(receiver, received));
    settle(context);
    const bool later = c.sender == Sender::sends_later || c.sender == Sender::dropped_later;
    // If the sender acted before the task started, the receive is already over; otherwise it must
    // still be waiting.
    EXPECT_EQ(received.done, !later);

    if (c.sender == Sender::sends_later) {
      EXPECT_TRUE(held->send("reply"));
    }
    if (c.sender == Sender::dropped_later) held.reset();
    settle(context);
    EXPECT_TRUE(received.done);
    EXPECT_EQ(received.value, c.expected);
  }
}

TEST(Oneshot, TheSenderLearnsTheReceiverIsGone) {
  auto [sender, receiver] = Reply::channel();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send("nobody listens"));
}

TEST(Oneshot, ACancelledReceiveCanBeRepeated) {
  boost::asio::io_context context;
  auto [sender, receiver] = Reply::channel();
  Received first, second;
  Started cancelled(context, receive_into(receiver, first));
  settle(context);
  cancelled.cancel();
  settle(context);
  EXPECT_TRUE(cancelled.outcome().aborted());
  EXPECT_FALSE(first.done);

  Started again(context, receive_into(receiver, second));
  settle(context);
  EXPECT_TRUE(sender.send("reply"));
  EXPECT_FALSE(sender.send("twice"));  // one value only
  settle(context);
  EXPECT_EQ(second.value, "reply");
}

TEST(Oneshot, ADeadlineEndsTheWaitAndTheReplyStillFindsTheReceiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  boost::asio::io_context context;
  util::async::ManualClock clock;
  auto [sender, receiver] = Reply::channel();
  bool timed_out = false;
  auto ask = [](Reply::Receiver* receiver, util::async::Clock* clock,
                bool* timed_out) -> boost::asio::awaitable<void> {
    // The operator cancels the losing side and returns a variant whose index names the winner: 0
    // for the receive, 1 for the sleep.
    auto first = co_await (receiver->receive() || clock->sleep_for(2s));
    *timed_out = first.index() == 1;
  };
  Started task(context, ask(&receiver, &clock, &timed_out));
  settle(context);
  // One millisecond short of the 2 s deadline the wait must go on; the next advance reaches
  // exactly 2000 ms and ends it.
  clock.advance(1999ms);
  settle(context);
  EXPECT_FALSE(task.outcome().done);
  clock.advance(1ms);
  settle(context);
  EXPECT_TRUE(task.outcome().succeeded());
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(sender.is_closed());  // the receiver is still there, only its wait ended
}

}  // namespace
