#include "agent/rfq/calculation/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "calculation/support/calculation_support.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Budget;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Output;
using calculation_test::real_engine;
using calculation_test::run;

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
  EXPECT_EQ(result->text, "4");
  EXPECT_GT(result->peak_memory_mb, 0u);
}

}  // namespace
