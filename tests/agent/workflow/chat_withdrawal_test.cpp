/*
 * Checks how a withdrawal proposal is picked out of a chat reply. recognise looks for one fenced
 * sheet-withdraw block at the end of the text, reads its JSON strictly and returns the draft
 * together with the text to show. Output gathers reply pieces up to a length just past what
 * recognise accepts, so an overlong reply stays recognisable as overlong. A last test covers the
 * tokens from new_token.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/workflow/chat_withdrawal.hpp"

namespace agent::workflow::chat_withdrawal::chat_withdrawal_test {
namespace {

const std::set<std::string> kKnown{"BTCUSDT", "ETHUSDT"};

// The symbol is copied to a std::string because this set's default comparison can't look up a
// string_view.
std::optional<Recognised> find(std::string_view reply) {
  return recognise(reply, [](std::string_view symbol) { return kKnown.contains(std::string(symbol)); });
}

// Adds no newline after the closing fence, so each test decides what follows the block.
std::string block(std::string_view body) {
  return "```sheet-withdraw\n" + std::string(body) + "\n```";
}

constexpr std::string_view kAssets = R"({"scope":"assets","assets":["BTCUSDT"],"reason":"Vol spike"})";

TEST(ChatWithdrawal, ABlockEndingAReplyBecomesAProposal) {
  const auto found = find("I would pull BTC.\n\n" + block(kAssets) + "\n  ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->draft, (Draft{WithdrawalScope::assets, {"BTCUSDT"}, "Vol spike"}));
  // Blank lines before the block are trimmed from the shown text, and whitespace after it is
  // tolerated.
  EXPECT_EQ(found->shown, "I would pull BTC.");

  const auto only = find(block(R"({"scope":"all_this_app","reason":"Stop everything"})"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->draft.scope, WithdrawalScope::all_this_app);
  // With nothing but the block in the reply, the reason is shown in place of the missing text.
  EXPECT_EQ(only->shown, "Stop everything");
}

TEST(ChatWithdrawal, AnyBrokenRuleGivesNoProposal) {
  // The loop stops at 141 characters (47 times 3). Cutting to 139 and adding 'c' gives exactly 140
  // with no space at the end, which would be refused by itself.
  std::string reason140;
  while (reason140.size() < 140) reason140 += "ab ";
  reason140.resize(139);
  reason140 += 'c';
  // Escapes inside the raw strings are decoded by the JSON parser, so the reason holds a real line
  // break or U+2028 when it is checked. A repeated key must be refused too, though many parsers
  // quietly keep one of the values.
  const std::string cases[] = {
      block(kAssets) + "\n" + block(kAssets),                          // two fences
      "text " + block(kAssets),                                        // not at a line start
      "text\n" + block(kAssets) + "\nmore text",                       // text after the block
      "text\n```sheet-withdraw\r\n" + std::string(kAssets) + "\n```",  // carriage return
      "text\n```sheet-withdraw \n" + std::string(kAssets) + "\n```",
      "text\n```sheet-withdraw\n" + std::string(kAssets),              // never closed
      block(R"({"scope":"all_this_app","assets":["BTCUSDT"],"reason":"x"})"),
      block(R"({"scope":"assets","assets":[],"reason":"x"})"),
      block(R"({"scope":"assets","reason":"x"})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"x","extra":1})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"x","reason":"y"})"),
      block(R"({"scope":"assets","assets":["BTCUSDT","BTCUSDT"],"reason":"x"})"),
      block(R"({"scope":"assets","assets":["DOGEUSDT"],"reason":"x"})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"x "})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"two\nlines"})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"a\u2028b"})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":""})"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":")" + reason140 + "r\"}"),
      block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":"my password"})"),
      block(R"({"scope":"everything","reason":"x"})"),
      block("not json"),
  };
  for (const auto& reply : cases) EXPECT_FALSE(find(reply)) << reply;
  // The same reason without the extra "r" passes, which proves that the case above fails on
  // length, 141 against 140.
  EXPECT_TRUE(find(block(R"({"scope":"assets","assets":["BTCUSDT"],"reason":")" + reason140 + "\"}")));
}

TEST(ChatWithdrawal, ARawReplyOver4096CharactersIsNeverSearched) {
  // The filler brings the reply to exactly 4096, and the leading newline keeps the fence at a line
  // start. One more "a" makes 4097 and hides a block that is still well formed.
  const std::string tail = "\n" + block(kAssets);
  const std::string at_limit = std::string(4096 - tail.size(), 'a') + tail;
  EXPECT_TRUE(find(at_limit));
  EXPECT_FALSE(find("a" + at_limit));
}

TEST(ChatWithdrawalOutput, JoinsPiecesAndMarksAnOverflow) {
  Output output;
  output.add("   ");
  EXPECT_EQ(output.text(), "");
  output.add("first");
  output.add("second");
  EXPECT_EQ(output.text(), "first\n\nsecond");
  EXPECT_FALSE(output.overflowed());

  Output full;
  full.add(std::string(4096, 'a'));
  EXPECT_FALSE(full.overflowed());
  full.add("b");  // two line feeds, then nothing more fits
  EXPECT_TRUE(full.overflowed());
  // The text stops at 4097, one past the limit of 4096, so recognise refuses it as well. Later
  // pieces no longer change it.
  EXPECT_EQ(full.text().size(), 4097U);
  full.add("c");
  EXPECT_EQ(full.text().size(), 4097U);
}

TEST(ChatWithdrawal, TokensAre32LowerCaseHexDigitsAndDiffer) {
  const auto first = new_token();
  const auto second = new_token();
  // Each result may be empty, so both are tested before they are dereferenced.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32U);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace agent::workflow::chat_withdrawal::chat_withdrawal_test
