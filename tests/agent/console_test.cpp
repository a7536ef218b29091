/*
 * Drives a Console with a hand-moved clock and a settable wall time, and checks the text it
 * gathers for each run. start opens a run and returns its id, push adds labelled lines, and finish
 * closes it with an outcome and a duration. Calls for a finished or dropped run are ignored. The
 * limits on runs, lines and bytes are each tested at their edge, and the last test pins the JSON.
 */
#include "agent/console.hpp"

#include <gtest/gtest.h>

#include "util/json/writer.hpp"

namespace {

using agent::console::Console;
using agent::runner::Outcome;

class ConsoleTest : public testing::Test {
 protected:
  util::async::ManualClock clock;
  std::int64_t wall = 1'700'000'000'000;
  // Must be declared after clock and wall, since members are initialised in declaration order. The
  // callback reads wall at each call, so a test can change it between runs.
  Console console{clock, [this] { return wall; }};

  const agent::console::ConsoleRun& run(std::uint64_t id) {
    for (const auto& r : console.runs())
      if (r.id == id) return r;
    // A dropped or unknown id ends the test with an exception instead of returning a reference to
    // nothing.
    throw std::runtime_error("no such run");
  }
};

TEST_F(ConsoleTest, ARunFromStartToFinish) {
  const auto id = console.start("Scheduled");
  EXPECT_EQ(id, 1u);
  // Four pieces come out of this push, but the empty one and the one of spaces are skipped and the
  // carriage return is removed, leaving two entries.
  console.push(id, "Assistant", "hello\r\n\n  \nworld");
  // Durations follow this clock while started_at follows wall, which stays still here.
  clock.advance(std::chrono::milliseconds(1234));
  console.finish(id, Outcome::Success);
  console.finish(id, Outcome::Failed);  // ignored
  console.push(id, "App", "late");      // ignored
  EXPECT_EQ(run(id).text,
            "Run started \xc2\xb7 Scheduled\n"
            "Assistant \xc2\xb7 hello\n"
            "Assistant \xc2\xb7 world\n"
            "Run ended \xc2\xb7 Success \xc2\xb7 1234 ms\n");
  EXPECT_EQ(run(id).duration_ms, 1234u);
  EXPECT_EQ(run(id).outcome, "Success");
  EXPECT_EQ(run(id).started_at, 1'700'000'000'000u);
}

TEST_F(ConsoleTest, KeepsTwentyRunsDroppingTheOldestEvenWhenOpen) {
  for (int i = 0; i < 21; ++i) console.start("Manual");
  ASSERT_EQ(console.runs().size(), 20u);
  EXPECT_EQ(console.runs().front().id, 2u);
  // Run 1 was dropped while still open. A late push or finish for it must not land in run 2, now
  // the oldest.
  console.push(1, "App", "gone");
  console.finish(1, Outcome::Success);
  EXPECT_EQ(console.runs().front().id, 2u);
  EXPECT_FALSE(console.runs().front().outcome.has_value());
}

TEST_F(ConsoleTest, TakesAtMostSixtyFourLinesPerPushSkippingBlankOnes) {
  const auto id = console.start("Manual");
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\n\n";
  console.push(id, "Provider", text);
  const auto& t = run(id).text;
  EXPECT_NE(t.find("line 63\n"), std::string::npos);
  EXPECT_EQ(t.find("line 64"), std::string::npos);
}

TEST_F(ConsoleTest, StopsAfterARedactedLine) {
  const auto id = console.start("Manual");
  // The cut falls inside the second line, from the space before "token" on, and the third line of
  // the same push is lost with it.
  console.push(id, "Assistant", "first\nyour token is x\nthird");
  EXPECT_EQ(run(id).text,
            "Run started \xc2\xb7 Manual\n"
            "Assistant \xc2\xb7 first\n"
            "Assistant \xc2\xb7 your[redacted]\n");
}

TEST_F(ConsoleTest, TheTextLimitIsExactAndTheClosingLineStillComes) {
  const auto id = console.start("Manual");
  const std::size_t start = run(id).text.size();
  // Fill up to exactly 260,096 bytes with 91-byte entries and one fitted entry.
  std::string filler;
  for (int i = 0; i < 8; ++i) filler += "abcdefghi ";  // 80 characters of short words
  const std::string entry_text = filler.substr(0, 80);
  const std::size_t entry = std::string("App \xc2\xb7 ").size() + 80 + 1;  // 91 bytes
  std::size_t size = start;
  // Stops while more than one whole entry still fits but fewer than two do, or exactly one, so the
  // fitted entry below has room.
  while (size + entry <= agent::console::kTextLimit - entry) {
    console.push(id, "App", entry_text);
    size += entry;
  }
  // The remaining room, filled exactly by one more entry of the right length.
  const std::size_t room = agent::console::kTextLimit - run(id).text.size();
  const std::size_t overhead = std::string("App \xc2\xb7 \n").size();
  ASSERT_GT(room, overhead);
  ASSERT_LT(room - overhead, 4096u);
  // Grows in steps of five, then takes up to four x in front. For 102 bytes it reaches 99 and adds
  // three.
  std::string fitted = "abcd";
  while (fitted.size() + 5 <= room - overhead) fitted += " abcd";
  while (fitted.size() < room - overhead) fitted.insert(fitted.begin(), 'x');
  console.push(id, "App", fitted);
  EXPECT_EQ(run(id).text.size(), agent::console::kTextLimit);
  EXPECT_FALSE(run(id).truncated);
  // Reaching the limit exactly is not truncation. The next push sets the flag and adds a notice of
  // 47 bytes beyond the limit, once.
  console.push(id, "App", "one more");
  EXPECT_TRUE(run(id).truncated);
  EXPECT_EQ(run(id).text.size(), agent::console::kTextLimit + 47);
  console.push(id, "App", "ignored");
  EXPECT_EQ(run(id).text.size(), agent::console::kTextLimit + 47);
  console.finish(id, Outcome::Timeout);
  EXPECT_TRUE(run(id).text.ends_with("Console limit reached; further output omitted.\n"
                                     "Run ended \xc2\xb7 Timeout \xc2\xb7 0 ms\n"));
}

TEST_F(ConsoleTest, JsonOfOpenAndClosedRunsAndAClockBeforeTheEpoch) {
  // A time before the epoch is written as 0, not as a negative or wrapped number.
  wall = -5;
  const auto open = console.start("Chat");
  wall = 42;
  const auto closed = console.start("Manual");
  console.finish(closed, Outcome::Cancelled);
  util::json::TextWriter w;
  console.write_runs(w);
  EXPECT_EQ(w.take(),
            R"([{"id":1,"trigger":"Chat","startedAt":0,"durationMs":null,"outcome":null,)"
            R"("text":"Run started · Chat\n","truncated":false},)"
            R"({"id":2,"trigger":"Manual","startedAt":42,"durationMs":0,"outcome":"Cancelled",)"
            R"("text":"Run started · Manual\nRun ended · Cancelled · 0 ms\n","truncated":false}])");
  (void)open;
}

}  // namespace
