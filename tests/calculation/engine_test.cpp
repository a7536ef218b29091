/*
 * Runs short Python programs through the real calculation engine and checks what comes back: the
 * printed text and peak memory, or an Error. The execute helper is the common path and blocks
 * until the outcome is there. It uses the engine without checking it, so several tests first
 * assert that there is one. Around that path the tests cover the limits on budget, code and
 * inputs, what the code can see, runs in parallel, and the JSON form of the records.
 */
#include "agent/rfq/calculation/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/calculation/output.hpp"
#include "agent/rfq/calculation/settings_snapshot.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Budget;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Output;
using calculation_test::real_engine;
using calculation_test::error_of;
using calculation_test::run;

// Each call gets its own context and process groups, so calls share no state through them. The
// deadline of 20 s is twice the longest wall time a valid budget allows, which leaves room for
// starting and stopping the run.
std::expected<Output, Error> execute(const std::string& code, Budget budget = {},
                                     nlohmann::json inputs = nlohmann::json::object()) {
  boost::asio::io_context context;
  auto engine = real_engine();
  return run(context, engine->execute(std::chrono::steady_clock::now() + 20s, std::move(inputs),
                                      code, budget,
                                      std::make_shared<agent::process::ProcessGroups>()));
}

TEST(CalculationEngine, PrintsTheCodesOutput) {
  ASSERT_TRUE(real_engine());
  const auto result = execute("print(2 + 2)");
  ASSERT_TRUE(result) << agent::rfq::calculation::message(result.error());
  // Python's print ends the line, and the expected text has no line break, so the trailing one is
  // removed.
  EXPECT_EQ(result->text, "4");
  EXPECT_GT(result->peak_memory_mb, 0u);
}

TEST(CalculationEngine, RefusesABudgetOutOfRangeBeforeStartingAnything) {
  struct Case {
    std::string name;
    Budget budget;
    bool valid;
  };
  // Each case sets one field and leaves the others at their defaults, so a refusal points to that
  // field. The upper bounds tested are inclusive: 10 s passes and one nanosecond more does not,
  // and 8,388,608 bytes, or 8 MiB, passes while one byte more does not.
  const std::vector<Case> cases = {
      {"the base budget", Budget{}, true},
      {"wall time exactly 10 s", Budget{.wall_time = 10s}, true},
      {"wall time 10 s and 1 ns", Budget{.wall_time = 10s + 1ns}, false},
      {"wall time zero", Budget{.wall_time = 0s}, false},
      {"memory 31", Budget{.memory_mb = 31}, false},
      {"memory 32", Budget{.memory_mb = 32}, true},
      {"memory 2,048", Budget{.memory_mb = 2048}, true},
      {"memory 2,049", Budget{.memory_mb = 2049}, false},
      {"cpu 0", Budget{.cpu_seconds = 0}, false},
      {"cpu 10", Budget{.cpu_seconds = 10}, true},
      {"cpu 11", Budget{.cpu_seconds = 11}, false},
      {"output 0", Budget{.output_bytes = 0}, false},
      {"output 65,537", Budget{.output_bytes = 65537}, false},
      {"file 0", Budget{.file_bytes = 0}, false},
      {"file 8,388,608", Budget{.file_bytes = 8388608}, true},
      {"file 8,388,609", Budget{.file_bytes = 8388609}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.budget.valid(), c.valid) << c.name;
    // Valid budgets are judged by valid() alone, which spares a run for each of them.
    if (!c.valid) {
      EXPECT_EQ(error_of(execute("print(1)", c.budget)), Error::InvalidBudget) << c.name;
    }
  }
}

TEST(CalculationEngine, BoundsTheCodeAndTheInputs) {
  ASSERT_TRUE(real_engine());
  // The # and 32767 letters make 32768 characters, the longest code accepted. It is a single
  // comment, so the run succeeds and prints nothing.
  const auto longest = execute("#" + std::string(32767, 'x'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->text, "");
  // One character more, 32769, is refused, under the same error as a bad budget.
  EXPECT_EQ(error_of(execute("#" + std::string(32768, 'x'))), Error::InvalidBudget);
  EXPECT_EQ(error_of(execute("")), Error::InvalidBudget);
  // {"a":"…"} is 8 bytes around the text.
  const auto largest = execute("print(len(inputs['a']))", {}, {{"a", std::string(65528, 'x')}});
  ASSERT_TRUE(largest);
  // With the 8 bytes around it the text makes 65536 bytes of inputs, which still passes; the next
  // call has 65537 and does not.
  EXPECT_EQ(largest->text, "65528");
  EXPECT_EQ(error_of(execute("print(1)", {}, {{"a", std::string(65529, 'x')}})),
            Error::InvalidBudget);
}

TEST(CalculationEngine, AFolderThatCannotBeNamedSafelyStartsNothing) {
  ASSERT_TRUE(real_engine());
  util_test::TempDir outer;
  const auto odd = outer.path() / "line\nfeed";
  std::filesystem::create_directory(odd);
  const char* previous = std::getenv("TMPDIR");
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", odd.c_str(), 1);
  const auto result = execute("print(1)");
  // Restored before the expectations, so later tests in this process get their usual temporary
  // folder whatever the outcome here.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(error_of(result), Error::Unavailable);
  // The engine left nothing behind in the folder it refused to use.
  EXPECT_TRUE(std::filesystem::is_empty(odd));
}

TEST(CalculationEngine, GivesInputsToTheCodeAndNothingElse) {
  ASSERT_TRUE(real_engine());
  const auto result = execute("print(sorted(globals()), inputs['rfq_id'], inputs['revision'])",
                              {}, {{"rfq_id", "r-1"}, {"revision", 3}});
  ASSERT_TRUE(result);
  // Three globals and no more: a helper name leaking into the code's namespace would appear in
  // this list. The revision arrives as a number and prints without quotes.
  EXPECT_EQ(result->text, "['__builtins__', '__name__', 'inputs'] r-1 3");
}

TEST(CalculationEngine, RunsSeveralCalculationsAtOnceOnSeveralThreads) {
  ASSERT_TRUE(real_engine());
  boost::asio::io_context context;
  std::mutex mutex;
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        context,
        real_engine()->execute(std::chrono::steady_clock::now() + 20s, {{"i", i}},
                               "print(inputs['i'] * 10)", {},
                               std::make_shared<agent::process::ProcessGroups>()),
        [&](std::exception_ptr error, std::expected<Output, Error> result) {
          // The handler runs on whichever of the three threads finishes a calculation, so the
          // shared list needs the lock.
          std::lock_guard lock(mutex);
          // Failures are recorded as text too, so they show up in the comparison below.
          texts.push_back(error ? "exception" : result ? result->text : "failed");
        });
  }
  std::vector<std::thread> threads;
  // Started after all four calculations are queued; a context without work would let run return at
  // once.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&context] { context.run(); });
  for (auto& thread : threads) thread.join();
  // Calculations finish in no fixed order, so the texts are sorted before comparing. All threads
  // are joined by now, so no lock is needed.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "10", "20", "30"}));
}

TEST(CalculationRecords, WriteAndReadTheirMembers) {
  EXPECT_EQ(util::json::to_text(Output{"4", 9}), R"({"text":"4","peakMemoryMb":9})");
  // The minimum and maximum are the memory bounds that the budget cases above probe, 32 and 2048.
  EXPECT_EQ(util::json::to_text(agent::rfq::calculation::SettingsSnapshot::of(512)),
            R"({"memoryMb":512,"minimumMb":32,"maximumMb":2048,"notice":"Memory is monitored, not a hard limit"})");
  using agent::rfq::calculation::Request;
  EXPECT_EQ(util::json::decode_text<Request>(R"j({"code":"print(1)"})j")->code, "print(1)");
  // An unknown member, a missing one and a repeated one are each refused, so a request cannot
  // carry anything unnoticed.
  for (const auto* text : {R"({"code":"a","extra":1})", R"({})", R"({"code":"a","code":"b"})"}) {
    const auto read = util::json::decode_text<Request>(text);
    EXPECT_FALSE(read) << text;
  }
  // Input of the wrong shape yields an error that names the expected type.
  EXPECT_NE(util::json::decode_text<Request>("[1]").error().find("struct Request"),
            std::string::npos);
}

}  // namespace
