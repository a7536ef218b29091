/*
 * Covers the cleaning of program output down to one short line fit to show. clean_line picks the
 * first non-blank line, removes control sequences, masks what looks like a secret, path or
 * address, and cuts the rest to a given number of characters; when nothing is left, a fixed
 * sentence takes its place. A table checks the cleaning with the limit held at 160, and separate
 * tests check the limit itself and console_line, which has a longer one.
 */
#include "agent/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using agent::sanitize::clean_line;
using agent::sanitize::console_line;

// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CleanLineCase {
  const char* name;
  std::string input;
  std::string expected;
};

class CleanLine : public testing::TestWithParam<CleanLineCase> {};

TEST_P(CleanLine, CleansTheFirstNonBlankLine) {
  EXPECT_EQ(clean_line(GetParam().input, 160), GetParam().expected);
}

const std::string kNothing = "The CLI did not complete the check.";

// The line is picked before escapes are removed: in colour_only the first line holds only colour
// codes, so the fallback appears and not "later". Masks differ in reach: a keyword takes the rest
// of the line, as in "TOKEN expired now", while an @ or a URL costs only its own word. Byte length
// alone does not mask: twelve é make 24 bytes and stay, but 24 letters and digits go. Some
// literals are split after a hex escape because a following a, b or c would be read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanLine,
    testing::Values(
        CleanLineCase{"plain", "model answered fine", "model answered fine"},
        CleanLineCase{"blank_lines_first", "\n  \r\n\t\nsecond line\nthird line", "second line"},
        CleanLineCase{"crlf_is_a_break", "one two\r\nthree", "one two"},
        CleanLineCase{"colour_only", "\x1b[31m\x1b[0m\nlater", kNothing},
        CleanLineCase{"colours_stripped", "\x1b[1;31mError\x1b[0m: failed", "Error: failed"},
        CleanLineCase{"osc_bel", "before\x1b]0;window title\x07" "after", "beforeafter"},
        CleanLineCase{"osc_st", "a\x1b]8;;x\x1b\\b", "ab"},
        CleanLineCase{"unterminated_csi", "visible \x1b[12", "visible"},
        CleanLineCase{"esc_other", "a\x1b(b", "ab"},
        CleanLineCase{"esc_at_end", "ab\x1b", "ab"},
        CleanLineCase{"c1_control", "a\xc2\x85\xc2\x9b" "b", "ab"},
        CleanLineCase{"tab_joins", "one\ttwo three", "onetwo three"},
        CleanLineCase{"keyword_after_two_words", "Invalid request key=abc", "Invalid request[redacted]"},
        CleanLineCase{"keyword_mid_word", "Invalid request API_KEY=abc", "Invalid request API_[redacted]"},
        CleanLineCase{"keyword_first_any_case", "TOKEN expired now", "[redacted]"},
        CleanLineCase{"keyword_inside_word", "read monkeys", "read mon[redacted]"},
        CleanLineCase{"home_path", "cannot open /home/alice/.codex/auth.json", "cannot open[redacted]"},
        CleanLineCase{"mac_path", "at /Users/bob/x", "at[redacted]"},
        CleanLineCase{"tilde_path", "see ~/notes", "see[redacted]"},
        CleanLineCase{"windows_path", "C:\\Users\\carol\\x", "[redacted]"},
        CleanLineCase{"encoded_path", "url=%2Fhome%2Fa", "url=[redacted]"},
        CleanLineCase{"at_sign", "reply to a@b and @handle", "reply to [redacted] and [redacted]"},
        CleanLineCase{"encoded_at", "x%40y z\\u0040w", "[redacted] [redacted]"},
        CleanLineCase{"url", "see https://example.test/x now", "see [redacted] now"},
        CleanLineCase{"vendor_prefixes", "sk-abc sk_live ghp_x github_pat_y xoxb-1 AKIAXYZ eyJhbGci ok",
             "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] ok"},
        CleanLineCase{"word_23_bytes_stays", "abcdefghijklmnopqrstu12 end", "abcdefghijklmnopqrstu12 end"},
        CleanLineCase{"word_24_bytes_masked", "abcdefghijklmnopqrstu123 end", "[redacted] end"},
        CleanLineCase{"long_word_few_opaque", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
             "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
             "\xc3\xa9\xc3\xa9"},
        CleanLineCase{"whitespace_runs", "  a \xe2\x80\x83  b\xc2\xa0" "c  ", "a b c"},
        CleanLineCase{"empty", "", kNothing},
        CleanLineCase{"invalid_utf8_replaced", "bad \xff byte", "bad \xef\xbf\xbd byte"}),
    [](const testing::TestParamInfo<CleanLineCase>& info) { return info.param.name; });

TEST(CleanLineLimit, CountsCharactersNotBytes) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "abcd ";
  // 40 words of five characters make 200; the cut at 160 falls after the 32nd word's space, which
  // stays.
  EXPECT_EQ(clean_line(words, 160), words.substr(0, 160));
  // Words of 24+ letters would be masked; use short words of two-byte characters.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xc3\xa9\xc3\xa9 ";
  const std::string cleaned = clean_line(text, 160);
  // Each group is three characters in five bytes: 53 groups give 159 characters and 265 bytes, and
  // the one character left adds 2, so 267.
  EXPECT_EQ(cleaned.size(), 160u / 3 * 5 + (160 % 3 == 1 ? 2 : 4));
  EXPECT_EQ(clean_line("the fallback is limited too", 7), "the fal");
  // A blank input gives the fallback sentence, and the limit applies to that as well: three
  // characters leave "The".
  EXPECT_EQ(clean_line("\n", 3), "The");
}

TEST(CleanLineLimit, ConsoleLineUsesTheLongLimitAndTheFallback) {
  EXPECT_EQ(console_line("   "), kNothing);
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += "word ";
  // 5000 characters go in and 4096 come out; in ASCII, characters and bytes are the same number.
  EXPECT_EQ(console_line(long_line).size(), 4096u);
}

}  // namespace
