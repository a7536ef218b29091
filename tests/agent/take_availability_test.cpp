/*
 * Checks that TakeAvailability turns into exact JSON text, with its keys in a fixed order and
 * absent values written as null, and that decoding the text gives an equal value.
 */
#include "agent/runner/take_availability.hpp"

#include <gtest/gtest.h>

#include "util/json/json.hpp"

namespace {

using agent::detection::CliKind;
using agent::runner::TakeAvailability;

TEST(TakeAvailability, WritesEveryKeyInOrderAndReadsBack) {
  // Between them the cases have each optional field both set and empty.
  const struct {
    TakeAvailability value;
    const char* text;
  } cases[] = {
      {{true, CliKind::codex, std::nullopt}, R"({"ready":true,"kind":"codex","reason":null})"},
      {{false, CliKind::claude, "Wait for the active chat or agent run."},
       R"({"ready":false,"kind":"claude","reason":"Wait for the active chat or agent run."})"},
      {{false, std::nullopt,
        "Describe unavailable. Select a supported, signed-in CLI and complete its readiness check."},
       R"({"ready":false,"kind":null,"reason":"Describe unavailable. Select a supported, )"
       R"(signed-in CLI and complete its readiness check."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::json::to_text(c.value), c.text);
    const auto read = util::json::decode_text<TakeAvailability>(c.text);
    // Stops the test here on a failed decode, before the result is dereferenced.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.value);
  }
}

}  // namespace
