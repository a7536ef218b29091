/*
 * Table-driven checks of the helpers that clean or refuse text for the agent workflow.
 * checked_text either accepts a trimmed text or answers with a sentence, while safe_text repairs
 * its input by trimming, collapsing and cutting. mandate_text and chat_title build the stored plan
 * text and the chat's name. Limits count code points, so the builders below make inputs of exact
 * length.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/workflow/text.hpp"

namespace agent::workflow::text_test {
namespace {

// Folds both outcomes into one string for the tables; the "ok:" prefix keeps an accepted text from
// passing as an error sentence.
std::string checked(std::string_view text, std::size_t maximum) {
  auto result = checked_text(text, maximum);
  return result ? "ok:" + *result : result.error();
}

// A text of `count` characters made of short words.
std::string words(std::size_t count) {
  // The loop may overshoot by two bytes, so the cut makes the length exact. A final space would be
  // trimmed by the helper under test and shorten the result, so it becomes 'c': words(48) ends in
  // "abc". The count must be above zero, since back() needs a character.
  std::string out;
  while (out.size() < count) out += "ab ";
  out.resize(count);
  if (out.back() == ' ') out.back() = 'c';
  return out;
}

std::string accents(int count) {
  std::string out;
  // Two bytes make one code point, so accents(48) is 96 bytes long but 48 characters.
  for (int i = 0; i < count; ++i) out += "\xC3\xA9";
  return out;
}

TEST(CheckedText, Table) {
  const std::string controls48 = "Use 1\u201348 characters without terminal controls";
  const std::string controls1000 = "Use 1\u20131000 characters without terminal controls";
  const std::string credentials = std::string(kCredentialText);
  struct Case {
    std::string text;
    std::size_t maximum;
    std::string want;
  };
  const Case cases[] = {
      {"   ", 48, controls48},
      {"", 48, controls48},
      {"  Keep BTC tight \n", 48, "ok:Keep BTC tight"},
      {"first line\r\nsecond line", 1000, controls1000},
      {"first line\nsecond line", 1000, "ok:first line\nsecond line"},
      {"tab\tinside", 1000, "ok:tab\tinside"},
      {"bell\x07", 1000, controls1000},
      {"c1 \xC2\x85 control", 1000, controls1000},
      {"first line\nmy password is hunter2", 1000, credentials},
      {"see https://example.com/x", 1000, credentials},
      {"/home/me/notes", 1000, credentials},
      {words(1000), 1000, "ok:" + words(1000)},
      {words(1001), 1000, controls1000},
      // A long unbroken word looks like a token and is refused.
      {std::string(40, 'a'), 1000, credentials},
      // Characters are code points: 48 two-byte letters fit a limit of 48, 49 do not.
      {accents(48), 48, "ok:" + accents(48)},
      {accents(49), 48, controls48},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.text, c.maximum), c.want) << c.text;
}

TEST(SafeText, Table) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      // Blank lines beyond two in a row are dropped, and the output is cut at 10 characters.
      {"  hello  \n\n\n\nworld", 10, "hello\n\n\nwo"},
      {"my password: x\nlater line", 100, "my[redacted]"},
      {"Title with trailing   ", 48, "Title with trailing"},
      {"a\r\nb\n", 48, "a\nb"},
      {"  \n \n", 48, ""},
      {"one  two   three", 48, "one two three"},
      {"\x1b[31mred\x1b[0m text", 48, "red text"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_text(c.text, c.limit), c.want) << c.text;
}

TEST(SafeText, NeverExceedsItsLimitAndIsAFixedPoint) {
  std::string long_text;
  // Each seventh number ends in two blank lines, so the limits cut through both spaces and line
  // breaks. A cut that left trailing white space would be trimmed by the second pass and break the
  // equality.
  for (int i = 0; i < 300; ++i) long_text += "word " + std::to_string(i) + (i % 7 == 0 ? "\n\n\n" : " ");
  for (const std::size_t limit : {1U, 48U, 140U, 900U, 2000U}) {
    const std::string once = safe_text(long_text, limit);
    EXPECT_LE(text::length(once), limit);
    EXPECT_EQ(safe_text(once, limit), once);
  }
}

TEST(MandateText, JoinsTheRequestAndThePlanOnTwoLines) {
  EXPECT_EQ(mandate_text("Quote BTC wider", "Raise the edge to 0.02"),
            "User instruction: Quote BTC wider\nPlan: Raise the edge to 0.02");
  // Two halves of 1,500 plus their labels pass 3,000 characters, so the cap of 2,000 decides the
  // length.
  EXPECT_EQ(text::length(mandate_text(words(1500), words(1500))), 2000U);
}

TEST(ChatTitle, TakesTheFirstLineInSafeForm) {
  EXPECT_EQ(chat_title(""), "New chat");
  EXPECT_EQ(chat_title("  Hedge   ETH \r\nsecond"), "Hedge ETH");
  // Cut at 48 characters, then trimmed: the 48th is a space.
  EXPECT_EQ(chat_title(words(60)), words(47));
}

}  // namespace
}  // namespace agent::workflow::text_test
