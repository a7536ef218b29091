/*
 * Checks how a coding CLI is located, how its version and sign-in output are read, and when the
 * result counts as ready. The first tests feed literal text to the parsing and classifying
 * functions and to DetectedCli, whose status, message and flags change together through
 * set_status. The Detect fixture then runs the whole detection coroutine against fake programs.
 * These are steered by environment variables set in this process, so a test clears the ones it
 * sets. The last test moves a manual clock to reach the timeouts quickly.
 */
#include "agent/detection/detect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "agent/configuration/selection.hpp"
#include "agent/support/agent_support.hpp"
#include "util/json/writer.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using namespace agent::detection;

// The two programs need different shapes: codex wants the codex-cli prefix, claude a bare number
// that may be followed by its name in brackets. Leading blanks, a carriage return and further
// lines are tolerated. A suffix such as -beta, a leading zero, a missing part or a part too big
// for 64 bits gives nullopt, not a partly read version.
TEST(VersionNumber, Table) {
  struct Case {
    CliKind kind;
    const char* text;
    std::optional<Version> expected;
  };
  for (const auto& c : std::vector<Case>{
           {CliKind::codex, "codex-cli 0.164.0\nmore", Version{0, 164, 0}},
           {CliKind::codex, "  codex-cli 0.164.2\r\n", Version{0, 164, 2}},
           {CliKind::codex, "0.164.0", std::nullopt},
           {CliKind::claude, "2.1.322 (Claude Code)", Version{2, 1, 322}},
           {CliKind::claude, "2.1.322-beta", std::nullopt},
           {CliKind::claude, "02.1.3", std::nullopt},
           {CliKind::claude, "2.1", std::nullopt},
           {CliKind::claude, "2.1.99999999999999999999", std::nullopt},
           {CliKind::claude, "", std::nullopt},
           {CliKind::claude, "0.0.0", Version{0, 0, 0}},
       })
    EXPECT_EQ(version_number(c.kind, c.text), c.expected) << c.text;
}

// Lines that hold no version are passed over until one does. For codex the result keeps the
// prefix, for claude it is cut down to the number. If no line fits, the result is an empty string,
// which certification words as an unknown version.
TEST(VersionFromOutput, FirstLineWithAToken) {
  EXPECT_EQ(version_from_output(CliKind::codex, "warning\ncodex-cli 0.164.0\n"), "codex-cli 0.164.0");
  EXPECT_EQ(version_from_output(CliKind::claude, "Welcome\n2.1.322 (Claude Code)\n"), "2.1.322");
  EXPECT_EQ(version_from_output(CliKind::codex, "codex-cli 0.164.0 extra"), "");
  EXPECT_EQ(version_from_output(CliKind::claude, "v2.1.322"), "");
}

// A path is given so that the record counts as installed. The sign-in status stays as initial
// leaves it, so a test that needs another one has to call set_status.
DetectedCli record(CliKind kind, std::string version, bool verified = false) {
  auto cli = DetectedCli::initial(kind, "/usr/bin/x");
  cli.version = std::move(version);
  cli.test_verified = verified;
  return cli;
}

// The certified versions 0.164.0 and 2.1.322 pass by themselves. A later patch of the same minor
// version needs test_verified as well, so 0.164.2 and 2.1.323 pass only after a test. Even a
// verified test can't lift an older patch such as 2.1.321 or another minor version such as
// 0.165.0.
TEST(Certification, CertifiedVersionsAndLaterPatchesAfterATest) {
  EXPECT_TRUE(record(CliKind::codex, "codex-cli 0.164.0").certified_profile());
  EXPECT_FALSE(record(CliKind::codex, "codex-cli 0.164.2").certified_profile());
  EXPECT_TRUE(record(CliKind::codex, "codex-cli 0.164.2", true).certified_profile());
  EXPECT_FALSE(record(CliKind::codex, "codex-cli 0.165.0", true).certified_profile());
  EXPECT_TRUE(record(CliKind::claude, "2.1.322").certified_profile());
  EXPECT_FALSE(record(CliKind::claude, "2.1.321", true).certified_profile());
  EXPECT_FALSE(record(CliKind::claude, "2.1.323").certified_profile());
  EXPECT_TRUE(record(CliKind::claude, "2.1.323", true).certified_profile());

  // The reason gives the version without the codex-cli prefix, then offers the certified version
  // or the other program.
  EXPECT_EQ(record(CliKind::claude, "2.1.321").certification().reason,
            "Claude Code 2.1.321 isn't certified yet: use 2.1.322 or Codex.");
  EXPECT_EQ(record(CliKind::codex, "codex-cli 0.165.0").certification().reason,
            "Codex 0.165.0 isn't certified yet: use 0.164.0 or Claude Code.");
  EXPECT_EQ(record(CliKind::codex, "").certification().reason,
            "Codex unknown version isn't certified yet: use 0.164.0 or Claude Code.");
  // A program that isn't installed is not ready but has no reason either, so a caller can't count
  // on a reason whenever ready is false.
  const auto missing = DetectedCli::initial(CliKind::codex, std::nullopt);
  EXPECT_FALSE(missing.certification().ready);
  EXPECT_FALSE(missing.certification().reason.has_value());
  auto ready = record(CliKind::codex, "codex-cli 0.164.0");
  ready.set_status(AuthStatus::signedIn);
  EXPECT_TRUE(ready.certification().ready);
}

// A claude reply counts only if the command succeeded, the version is certified and the text is
// nothing but JSON. Otherwise the status is unknown, which is kept apart from signedOut.
TEST(Classify, ClaudeStatus) {
  const std::string v = "2.1.322";
  const auto reading = [](std::string text, bool success = true) {
    return std::optional<StatusReading>(StatusReading{success, std::move(text)});
  };
  const std::string web = R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty"})";
  EXPECT_EQ(classify(CliKind::claude, v, reading(web)), AuthStatus::signedIn);
  EXPECT_EQ(auth_method(CliKind::claude, web), AuthMethod::subscription);
  EXPECT_EQ(classify(CliKind::claude, v, reading(web, false)), AuthStatus::unknown);
  EXPECT_EQ(classify(CliKind::claude, "2.1.321", reading(web)), AuthStatus::unknown);
  // Another provider is a definite rejection although loggedIn is true.
  EXPECT_EQ(classify(CliKind::claude, v,
                     reading(R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"vertex"})")),
            AuthStatus::rejected);
  // A false loggedIn gives signedOut even when the provider isn't firstParty.
  EXPECT_EQ(classify(CliKind::claude, v,
                     reading(R"({"loggedIn":false,"authMethod":"claude.ai","apiProvider":"other"})")),
            AuthStatus::signedOut);
  EXPECT_EQ(classify(CliKind::claude, v,
                     reading(R"({"loggedIn":true,"authMethod":"none","apiProvider":"firstParty"})")),
            AuthStatus::unknown);
  // The method alone can cause the rejection; this reply has no apiProvider.
  EXPECT_EQ(classify(CliKind::claude, v,
                     reading(R"({"loggedIn":true,"authMethod":"bedrock"})")),
            AuthStatus::rejected);
  // Text after the JSON object spoils the whole reply, even though the object itself would be
  // accepted.
  EXPECT_EQ(classify(CliKind::claude, v, reading(web + "\nstderr after")), AuthStatus::unknown);
  EXPECT_EQ(classify(CliKind::claude, v, std::nullopt), AuthStatus::unknown);
  // auth_method reads its own field and doesn't need loggedIn or apiProvider to be there.
  EXPECT_EQ(auth_method(CliKind::claude, R"({"authMethod":"api_key"})"), AuthMethod::apiKey);
}

// Codex answers in plain lines, and blank lines around the answer don't matter. Not logged in
// counts although the command failed, so a failing exit must not discard the text here, unlike the
// signed-in claude reply above.
TEST(Classify, CodexStatus) {
  const auto reading = [](std::string text, bool success = true) {
    return std::optional<StatusReading>(StatusReading{success, std::move(text)});
  };
  EXPECT_EQ(classify(CliKind::codex, "codex-cli 0.164.0", reading("Logged in using ChatGPT\n\n")),
            AuthStatus::signedIn);
  EXPECT_EQ(classify(CliKind::codex, "codex-cli 0.164.0", reading("\nNot logged in\n", false)),
            AuthStatus::signedOut);
  EXPECT_EQ(classify(CliKind::codex, "codex-cli 0.165.0", reading("Logged in using ChatGPT")),
            AuthStatus::unknown);
  EXPECT_EQ(auth_method(CliKind::codex, "API key configured - sk-****\n"), AuthMethod::apiKey);
  // With both lines present the subscription is reported, and the spaces around its line are
  // ignored.
  EXPECT_EQ(auth_method(CliKind::codex, "API key configured - x\n Logged in using ChatGPT "),
            AuthMethod::subscription);
}

// set_status builds the message from kind and auth_method as they are at the call, so both have to
// be set first. Signing in drops an old test_error but keeps test_verified. Signing out clears
// test_verified, so a later patch loses its certification until it is tested again.
TEST(SetStatus, MessagesAndFlags) {
  auto cli = record(CliKind::claude, "2.1.322", true);
  cli.test_error = TestErrorCategory::Timeout;
  cli.auth_method = AuthMethod::subscription;
  cli.set_status(AuthStatus::signedIn);
  EXPECT_EQ(cli.message, "subscription (opt-in)");
  EXPECT_TRUE(cli.test_verified);
  EXPECT_FALSE(cli.test_error.has_value());
  cli.set_status(AuthStatus::signedOut);
  EXPECT_EQ(cli.message, "Run `claude auth login` in Terminal to sign in");
  EXPECT_FALSE(cli.test_verified);
  // Only kind changes here. The version text stays 2.1.322 and shows up next to codex in the JSON
  // below.
  cli.kind = CliKind::codex;
  cli.set_status(AuthStatus::signedOut);
  EXPECT_EQ(cli.message, "Run `codex login` in Terminal to sign in");
  cli.set_status(AuthStatus::testing);
  EXPECT_EQ(cli.message, "Testing \xc2\xb7 no tools \xc2\xb7 at most 3 minutes");
  cli.auth_method = AuthMethod::unknown;
  cli.set_status(AuthStatus::signedIn);
  EXPECT_EQ(cli.message, "Test succeeded \xc2\xb7 auth method unknown");
  util::json::TextWriter w;
  cli.write(w);
  // The order of the keys is part of the expected text. Absent test details are written as null,
  // not left out, the middle dot stays as UTF-8 without an escape, and neither the path nor
  // test_verified is written.
  EXPECT_EQ(w.take(),
            R"({"kind":"codex","found":true,"signedIn":true,"authStatus":"signedIn",)"
            R"("authMethod":"unknown","testError":null,"testReason":null,"version":"2.1.322",)"
            R"("message":"Test succeeded · auth method unknown"})");
}

// The search takes the first usable entry in PATH order. The relative entry, the file without an
// execute bit and the directory named codex are passed over, then link wins over good because it
// comes earlier. The result is the path of the symlink, not of its target.
TEST(OnPath, OnlyAbsoluteExecutableRegularFiles) {
  util_test::TempDir dir;
  const auto make = [&](const std::string& folder, mode_t mode) {
    std::filesystem::create_directories(dir.path() / folder);
    const auto file = dir.path() / folder / "codex";
    // The unnamed stream is closed at the end of this statement, so the text is written before the
    // mode changes.
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), mode);
    return file;
  };
  make("plain", 0644);
  std::filesystem::create_directories(dir.path() / "folder" / "codex");
  const auto good = make("good", 0700);
  std::filesystem::create_directories(dir.path() / "link");
  std::filesystem::create_symlink(good, dir.path() / "link" / "codex");
  const std::string root = dir.path().string();
  EXPECT_EQ(on_path("codex", "relative:" + root + "/plain:" + root + "/folder:" + root + "/link:" +
                                 root + "/good"),
            dir.path() / "link" / "codex");
  EXPECT_EQ(on_path("codex", root + "/plain"), std::nullopt);
  EXPECT_EQ(on_path("codex", ""), std::nullopt);
}

// The members are account, program, model and effort. The word default adds no flag, so two
// defaults leave the list empty. Codex takes the effort as a quoted configuration value, claude
// takes its model through --model. The account may be absent, default or an id such as 32 times f,
// but the same id in capitals is refused.
TEST(Selection, FlagsAndValidation) {
  using agent::configuration::Selection;
  // The extra brackets around the expected value keep the commas inside its braces from splitting
  // the macro's arguments.
  EXPECT_EQ(Selection({std::nullopt, CliKind::codex, "gpt-6.2-sol", "xhigh"}).flags(),
            (util::Result<std::vector<std::string>>(std::vector<std::string>{
                "-m", "gpt-6.2-sol", "-c", R"(model_reasoning_effort="xhigh")"})));
  EXPECT_EQ(Selection({"default", CliKind::claude, "haiku", "default"}).flags(),
            (util::Result<std::vector<std::string>>(std::vector<std::string>{"--model", "haiku"})));
  EXPECT_EQ(Selection({std::string(32, 'f'), CliKind::claude, "default", "default"}).flags()->size(),
            0u);
  // xhigh passes for the codex model above but not here, so an effort is valid only together with
  // the program and model it is chosen for.
  EXPECT_EQ(Selection({std::nullopt, CliKind::claude, "default", "xhigh"}).flags().error(),
            "Choose a listed model and effort for this agent");
  EXPECT_EQ(Selection({std::string(32, 'F'), CliKind::codex, "default", "low"}).validate().error(),
            "Unknown agent account");
}

// Detection against the fake programs: found on PATH, through the login shell, or not at all;
// their versions and sign-in states read.
class Detect : public testing::Test {
 protected:
  boost::asio::io_context context;
  // A fresh, empty folder serves as the home, so a program installed in the real home can't be
  // picked up from there.
  util_test::TempDir home;

  // Runs the detection coroutine to its end on the fixture's context, for tests that don't need to
  // control time.
  DetectedCli detect_with(CliKind kind, Environment environment) {
    return agent_test::run(context, detect(kind, std::move(environment)));
  }
  // With an empty name, fake gives the folder that holds the fake programs, which becomes the
  // whole PATH.
  Environment on_fake_path() {
    return {agent_test::fake("").string(), home.path().string(), std::nullopt};
  }
};

TEST_F(Detect, CertifiedFakesAreSignedIn) {
  const auto codex = detect_with(CliKind::codex, on_fake_path());
  EXPECT_TRUE(codex.found);
  EXPECT_EQ(codex.path, agent_test::fake("codex"));
  EXPECT_EQ(codex.version, "codex-cli 0.164.0");
  EXPECT_EQ(codex.auth_status, AuthStatus::signedIn);
  EXPECT_EQ(codex.auth_method, AuthMethod::subscription);
  EXPECT_TRUE(codex.certification().ready);
  const auto claude = detect_with(CliKind::claude, on_fake_path());
  EXPECT_EQ(claude.version, "2.1.322");
  EXPECT_EQ(claude.auth_status, AuthStatus::signedIn);
  EXPECT_EQ(claude.message, "subscription (opt-in)");
}

TEST_F(Detect, SignedOutAndUncertifiedStates) {
  ::setenv("FAKE_AGENT_STATUS", "Not logged in", 1);
  ::setenv("FAKE_AGENT_STATUS_EXIT", "1", 1);
  // The variables are removed as soon as this detection has run, because the environment belongs
  // to the process and would change later detections.
  const auto out = detect_with(CliKind::codex, on_fake_path());
  EXPECT_EQ(out.auth_status, AuthStatus::signedOut);
  ::unsetenv("FAKE_AGENT_STATUS");
  ::unsetenv("FAKE_AGENT_STATUS_EXIT");
  ::setenv("FAKE_AGENT_VERSION", "0.165.0", 1);
  const auto newer = detect_with(CliKind::codex, on_fake_path());
  ::unsetenv("FAKE_AGENT_VERSION");
  // The sign-in method is still read for an uncertified version, but the status stays unknown
  // because 0.165.0 is outside the certified minor version.
  EXPECT_EQ(newer.auth_method, AuthMethod::subscription);
  EXPECT_EQ(newer.auth_status, AuthStatus::unknown);
  EXPECT_EQ(newer.message, "Unknown, run a test");
}

TEST_F(Detect, NotFoundAnywhere) {
  // PATH and home both point at the empty folder, so neither of them can supply the program.
  const auto missing = detect_with(CliKind::codex, {home.path().string(), home.path().string(),
                                                   std::nullopt});
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.auth_status, AuthStatus::missing);
  EXPECT_EQ(missing.message, "Install codex; see setup instructions");
}

TEST_F(Detect, FoundInAHomeFolder) {
  std::filesystem::create_directories(home.path() / ".local" / "bin");
  std::filesystem::create_symlink(agent_test::fake("claude"), home.path() / ".local/bin/claude");
  // PATH leads nowhere, so the link under .local/bin has to be found through the home folder. As
  // with on_path, the path of the link itself is kept.
  const auto found = detect_with(CliKind::claude, {"/nonexistent", home.path().string(), std::nullopt});
  EXPECT_EQ(found.path, home.path() / ".local/bin/claude");
  EXPECT_EQ(found.version, "2.1.322");
}

// Queries that hang are abandoned after 10 seconds each (on a manual clock) and leave the version
// empty and the status unknown.
TEST_F(Detect, HangingQueriesTimeOut) {
  util::async::ManualClock clock;
  ::setenv("FAKE_AGENT_QUERY", "hang", 1);
  // Declared before started, so it is destroyed later and stays valid for as long as started
  // exists.
  std::optional<DetectedCli> result;
  util_test::Started started(context,
                             util_test::store(detect(CliKind::codex, on_fake_path(), clock), &result));
  // The fakes are real processes, so each round gives the context 10 ms of real time and then
  // moves the clock by 500 ms. Twenty rounds cover one 10 second limit, and all 400 would cover
  // 200 seconds in about 4. The steps are small because a jump can't expire a timer that is only
  // set afterwards.
  for (int i = 0; i < 400 && !result; ++i) {
    context.run_for(std::chrono::milliseconds(10));
    clock.advance(std::chrono::milliseconds(500));
  }
  ::unsetenv("FAKE_AGENT_QUERY");
  // The variable is unset before this point because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->found);
  EXPECT_EQ(result->version, "");
  EXPECT_EQ(result->auth_status, AuthStatus::unknown);
  EXPECT_EQ(result->certification().reason,
            "Codex unknown version isn't certified yet: use 0.164.0 or Claude Code.");
}

}  // namespace
