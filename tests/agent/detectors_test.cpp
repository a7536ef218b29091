/*
 * Checks the text matchers that tell from a CLI's output whether a run hit a usage limit or failed
 * to authenticate, and the names of the run outcomes. Each table row gives one text and the answer
 * expected for claude and for codex, so a phrase that belongs to one program must not match for
 * the other. The matcher for 401 lines is also tested by itself, one line at a time.
 */
#include "agent/runner/detectors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/runner/outcome.hpp"

namespace {

using agent::detection::CliKind;
using agent::runner::auth_failure;
using agent::runner::http_401_line;
using agent::runner::usage_limit;

// The two flags are the answers expected when the same text is read as output of that program.
struct Case {
  const char* text;
  bool claude;
  bool codex;
};

// Letter case is ignored, and the phrase may sit inside a longer text. Usage limit counts for both
// programs, but hit your limit without the word usage counts for claude alone.
TEST(Detectors, UsageLimitPhrasesByProgram) {
  for (const auto& c : std::vector<Case>{
           {"Error: rate_limit_error", true, true},
           {"USAGE LIMIT hit", true, true},
           {"insufficient_quota", true, true},
           {"You've hit your usage limit. Upgrade", true, true},  // "usage limit" for both
           {"You\xe2\x80\x99ve hit your limit \xc2\xb7 resets 5pm", true, false},
           {"you have hit your limit", true, false},
           {"Limit reached", true, false},
           {"out of extra usage", true, false},
           {"429 Too Many Requests", false, true},
           {"You exceeded your current quota", false, true},
           {"all good", false, false},
       }) {
    EXPECT_EQ(usage_limit(CliKind::claude, c.text), c.claude) << c.text;
    EXPECT_EQ(usage_limit(CliKind::codex, c.text), c.codex) << c.text;
  }
  // The curly apostrophe reads as a plain one.
  EXPECT_TRUE(usage_limit(CliKind::codex, "you\xe2\x80\x99ve hit your usage limit"));
}

TEST(Detectors, Http401Lines) {
  // The phrase must open the line, apart from blanks, and 401 must end the text or be followed by
  // a separator such as a comma, colon, bracket or tab.
  for (const char* line : {"ERROR: HTTP 401 Unauthorized", "http 401", "API Error: 401 {\"x\":1}",
                           "  unexpected status 401 Unauthorized: missing bearer",
                           "unexpected status code: 401,", "HTTP/1.1 401", "http/2 401:",
                           "http status: 401(", "http error: 401\t"})
    EXPECT_TRUE(http_401_line(line)) << line;
  // 4010 and 401x run on past the number, got pushes the phrase away from the start, and a bare
  // 401 has nothing that marks it as a status.
  for (const char* line : {"http 4010", "http 401x", "got http 401", "http 402", "", "401"})
    EXPECT_FALSE(http_401_line(line)) << line;
}

TEST(Detectors, AuthenticationFailures) {
  // In JSON the 401 may be a string or a number, at the top of an error object or nested in its
  // error field. Plain text is searched beyond its first line, also with CRLF endings.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"error","status":"401"})", true, true},
           {R"({"error":{"status_code":401}})", true, true},
           {R"({"error":"HTTP 401"})", true, true},
           {R"({"is_error":true,"message":"api error: 401 {}"})", true, true},
           {"first line\r\nunexpected status 401 Unauthorized\r\n", true, true},
           {"Not logged in", true, true},
           {"Invalid API key \xc2\xb7 Please run /login", true, true},
           {"please run codex login", false, true},
           {"OPENAI_API_KEY is not set", false, true},
           {"run claude setup-token", true, false},
           {"ANTHROPIC_API_KEY missing", true, false},
           {"all fine", false, false},
       }) {
    EXPECT_EQ(auth_failure(CliKind::claude, c.text), c.claude) << c.text;
    EXPECT_EQ(auth_failure(CliKind::codex, c.text), c.codex) << c.text;
  }
  // A status of 401 outside an error object is not a 401 line.
  EXPECT_FALSE(auth_failure(CliKind::codex, R"({"type":"item","status":401})"));
}

TEST(Outcomes, NamesInOrder) {
  using agent::runner::Outcome;
  // Each name adds a space, which is why the expected text ends in one.
  std::string names;
  for (auto o : {Outcome::Success, Outcome::UsageLimit, Outcome::Authentication, Outcome::Failed,
                 Outcome::Cancelled, Outcome::Timeout})
    names += std::string(agent::runner::outcome_name(o)) + " ";
  EXPECT_EQ(names, "Success UsageLimit Authentication Failed Cancelled Timeout ");
}

}  // namespace
