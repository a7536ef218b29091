// Checking a maker loss-limit settings read (300 control rows, 50 latches) with
// maker_loss::validate_settings, side by side with parsing its text. The goal: the check costs at
// most twice the parse.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "maker_loss/schema.hpp"

namespace {

using nlohmann::json;

// Builds one synthetic settings document and measures parsing it, checking it, and both in turn.
// The row and latch builders fill it, and text() assembles it once, has it validated and keeps the
// serialized form, from which all three benchmarks start. The builders share kDay and kNow, so the
// times in the document agree with one another and do not depend on the clock of the machine.
constexpr const char* kGuarantee =
    "maker activity only; Take losses not included; carried positions count in full after the UTC "
    "rollover";
// Milliseconds since the Unix epoch, exactly 19675 whole days, so this is a UTC midnight. kNow is
// one hour later.
constexpr std::int64_t kDay = 1'699'920'000'000;
constexpr std::int64_t kNow = kDay + 3'600'000;

json row(int i) {
  static const char* assets[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ANTUSD"};
  static const int horizons[] = {60, 300, 900, 3600, 14400, 86400};
  // The index is split like a mixed-base number: asset changes on every row, horizon every 5 rows
  // and side every 30, giving 60 different scopes before they repeat. Row 37 gets SOLUSDT (37 % 5
  // = 2), horizon 300 (7 % 6 = 1) and "above" (37 / 30 = 1).
  const json scope = {{"kind", "bucket"}, {"asset", assets[i % 5]}, {"lane", "lane_a"},
                      {"entry_horizon", horizons[(i / 5) % 6]}, {"side", (i / 30) % 2 ? "above" : "below"}};
  // Every third row is an exposure row, 100 of the 300, and has no time window, hence the nulls.
  // Its amounts add up for any i: 1000 + i used and 8,999,000 - i remaining make the limit of
  // 9,000,000.
  if (i % 3 == 0) {
    return {{"control", "L3"}, {"metric", "open_exposure"}, {"scope", scope}, {"unit", "micro_usd"},
            {"usage_kind", "counter"}, {"comparison", "projected_lte"}, {"status", "enforced"},
            {"used", 1000 + i}, {"limit", 9'000'000}, {"remaining", 8'999'000 - i}, {"window_s", nullptr},
            {"window_start_exclusive", nullptr}, {"resets_at", nullptr}, {"reset_kind", "event"},
            {"breached", false}, {"latch_state", "armed"}, {"reason", nullptr}, {"components", json::object()}};
  }
  // The remaining rows count fills in a rolling window. Row 37 has 37 used and 3 remaining of 40;
  // used never passes 39, which agrees with "breached" being false. The window start lies 300,000
  // ms before kNow, matching the window_s of 300.
  return {{"control", "T1"}, {"metric", "fill_count"}, {"scope", scope}, {"unit", "fills"},
          {"usage_kind", "counter"}, {"comparison", "projected_lte"}, {"status", "enforced"},
          {"used", i % 40}, {"limit", 40}, {"remaining", 40 - i % 40}, {"window_s", 300},
          {"window_start_exclusive", kNow - 300'000}, {"resets_at", kNow + 5}, {"reset_kind", "rolling_next_change"},
          {"breached", false}, {"latch_state", "armed"}, {"reason", nullptr}, {"components", json::object()}};
}

// Each latch has its own incident id, and its times keep their order: day start, first trigger,
// last trigger, kNow.
json latch(int i) {
  return {{"incident_id", "inc-" + std::to_string(i)}, {"scope", {{"kind", "account"}}}, {"cause_type", "control"},
          {"control", "L1"}, {"metric", "daily_loss"}, {"control_scope", {{"kind", "account"}}},
          {"policy_version", 3}, {"reason", "maker_daily_loss_limit"}, {"triggered_at", kNow - 10},
          {"last_trigger_at", kNow - 5}, {"accounting_day_start", kDay}, {"epoch", nullptr}, {"can_resume", true}};
}

const std::string& text() {
  static const std::string cell = [] {
    json controls = json::array();
    for (int i = 0; i < 300; ++i) controls.push_back(row(i));
    json latches = json::array();
    for (int i = 0; i < 50; ++i) latches.push_back(latch(i));
    const json utilization = {
        {"as_of", kNow}, {"budget_as_of", kNow}, {"accounting_day_start", kDay}, {"policy_version", 3},
        {"state_version", 7}, {"guarantee", kGuarantee}, {"enforcement", "enforced"}, {"reason", nullptr},
        {"coverage", {{"status", "complete"}, {"source", "durable_maker_fills_and_results"},
                      {"from_exclusive", kDay}, {"through_inclusive", kNow}}},
        {"controls", controls}, {"latches", latches}, {"drawdown_epochs", json::array()}};
    // Both versions repeat the values inside utilization, so the two levels of the document agree.
    const json settings = {{"policy_version", 3}, {"state_version", 7}, {"policy", nullptr},
                           {"updated_at", kNow}, {"utilization", utilization}};
    // Checked once while the text is built, so the benchmarks work on a document the validator
    // accepts and not on one it refuses.
    if (auto valid = maker_loss::validate_settings(settings); !valid) {
      std::fprintf(stderr, "the benchmark settings are refused: %s\n", valid.error().c_str());
      std::abort();
    }
    return settings.dump();
  }();
  return cell;
}

void BM_ParseSettings(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.counters["text_bytes"] = static_cast<double>(text().size());
}
BENCHMARK(BM_ParseSettings);

void BM_ValidateSettings(benchmark::State& state) {
  // Parsed before the loop, so that only the check is timed.
  const json value = json::parse(text());
  for (auto _ : state) {
    auto status = maker_loss::validate_settings(value);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ValidateSettings);

// Both in one loop, interleaved, so that the ratio compares like with like.
void BM_ValidateOverParse(benchmark::State& state) {
  text();  // the documents are compiled before timing starts
  using Clock = std::chrono::steady_clock;
  // The braces start both sums at zero; a plain duration declaration would leave them
  // indeterminate.
  Clock::duration parsing{}, validating{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto value = json::parse(text());
    const auto t1 = Clock::now();
    auto status = maker_loss::validate_settings(value);
    // Read before DoNotOptimize and before value and status are destroyed, so neither interval
    // includes that work.
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(status);
    parsing += t1 - t0;
    validating += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  const double parse_ns = std::chrono::duration<double, std::nano>(parsing).count() / n;
  const double validate_ns = std::chrono::duration<double, std::nano>(validating).count() / n;
  state.counters["parse_ns"] = parse_ns;
  state.counters["validate_ns"] = validate_ns;
  // Both averages share the same iteration count, so this equals the ratio of the sums. A 2 ms
  // parse with a 3 ms check gives 1.5; the goal is met up to 2.
  state.counters["validate_per_parse"] = validate_ns / parse_ns;
}
BENCHMARK(BM_ValidateOverParse);

}  // namespace

BENCHMARK_MAIN();
