// Records read from a part of a parsed text see the text's repeated keys wherever and whenever the
// read happens: after the text has moved, on another thread, in a trial read. A copy of a part is
// never silently read as if it had no repeats.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "util/json/json.hpp"
#include "util/json/sample_records.hpp"

namespace util::json {
namespace {

using sample::Leg;

constexpr const char* kTwice =
    R"({"legs":[{"asset":"BTC","asset":"ETH","strike":"1","side":"buy"}]})";

ParsedText parsed(std::string_view text) {
  auto out = ParsedText::parse(text);
  EXPECT_TRUE(out.has_value()) << out.error();
  return std::move(*out);
}

const nlohmann::json& first_leg(const ParsedText& text) { return text.root().at("legs").at(0); }

TEST(ParsedTextReads, APartRefusesItsRepeatAfterTheTextHasMoved) {
  std::vector<ParsedText> kept;
  kept.push_back(parsed(kTwice));
  kept.reserve(16);  // moves the element
  const auto read = decode<Leg>(kept.front(), first_leg(kept.front()));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "duplicate field `asset`");
}

TEST(ParsedTextReads, APartRefusesItsRepeatOnAnotherThread) {
  const ParsedText text = parsed(kTwice);
  const nlohmann::json& leg = first_leg(text);
  auto read = std::async(std::launch::async, [&] { return decode<Leg>(text, leg); }).get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "duplicate field `asset`");
}

TEST(ParsedTextReads, ACopyOfAPartIsRefusedLoudly) {
  const ParsedText text = parsed(kTwice);
  const nlohmann::json copy = first_leg(text);
  // Read as an in-memory value, the copy cannot show its repeat: that is the caller's explicit
  // choice. Handed over with the text, it is refused instead of read as if it had none.
  EXPECT_TRUE(decode<Leg>(copy).has_value());
  const auto read = decode<Leg>(text, copy);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "the value read is not a part of its parsed text");
}

TEST(ParsedTextReads, ACopyReadsWhenTheTextHasNoRepeats) {
  const ParsedText text = parsed(R"({"legs":[{"asset":"BTC","strike":"1","side":"buy"}]})");
  const nlohmann::json copy = first_leg(text);
  EXPECT_EQ(decode<Leg>(text, copy).value().asset, "BTC");
}

TEST(ParsedTextReads, AFreshContextKeepsTheText) {
  const ParsedText text = parsed(kTwice);
  ReadContext outer(text);
  ReadContext trial = outer.fresh();
  Leg leg;
  EXPECT_FALSE(Codec<Leg>::read(first_leg(text), leg, trial));
  EXPECT_EQ(trial.take_error().message, "duplicate field `asset`");
}

}  // namespace
}  // namespace util::json
