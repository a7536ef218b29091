/*
 * Checks how the output of an agent program is cut into lines and turned into console text, plan
 * text and two flags, one for a usage limit and one for a failed sign-in. Chunks go in through
 * feed with a stream number and are held per stream until a newline or end completes a line, which
 * is then read by the rules of the program's kind. The first tests feed chunks by hand; the last
 * runs the fake programs through the real process code and compares the same results.
 */
#include "agent/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/support/agent_support.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::detection::CliKind;
using agent::stream::StreamCapture;

struct Fixture {
  std::shared_ptr<agent::console::LockedConsole> console =
      std::make_shared<agent::console::LockedConsole>();
  std::vector<std::string> plan;
  // Started from console, so it has to be declared after it.
  std::uint64_t run = console->console.start("Manual");

  std::shared_ptr<StreamCapture> capture(CliKind kind) {
    // The callback holds a pointer to this fixture, so the fixture must stay alive and in place
    // while the capture is in use.
    return StreamCapture::with_plan(kind, console, run,
                                    [this](const std::string& text) { plan.push_back(text); });
  }
  // The run's text after its opening line.
  std::string text() {
    const auto& all = console->console.runs().back().text;
    // Without a newline, find gives npos and npos + 1 wraps to 0, so the whole text comes back.
    return all.substr(all.find('\n') + 1);
  }
};

TEST(StreamCapture, SplitsLinesAcrossChunksAndHandlesTheLastAtTheEnd) {
  Fixture f;
  auto capture = f.capture(CliKind::codex);
  // The chunk ends inside the word agent_message, so the event can be read only once it is joined
  // with the next chunk.
  capture->feed(0, R"({"type":"item.completed","item":{"type":"agent_)");
  EXPECT_TRUE(f.plan.empty());
  capture->feed(0, "message\",\"text\":\"one\"}}\n{\"type\":\"item.completed\",");
  capture->feed(1, "not json on the other stream");
  capture->feed(0, R"("item":{"type":"agent_message","text":"two"}})");
  // The second event is complete JSON but has no newline yet, so it waits for end(0).
  EXPECT_EQ(f.plan, (std::vector<std::string>{"one"}));
  capture->end(0);
  capture->end(1);
  capture->end(1);  // an empty buffer handles nothing
  EXPECT_EQ(f.plan, (std::vector<std::string>{"one", "two"}));
  // The plan gets the bare text, while the console line carries a label. The stray text on stream
  // 1 adds nothing.
  EXPECT_EQ(f.text(), "Assistant \xc2\xb7 one\nAssistant \xc2\xb7 two\n");
}

TEST(StreamCapture, ALineOfTheLimitIsHandledOneByteMoreIsDropped) {
  for (const std::size_t padding : {std::size_t{0}, std::size_t{1}}) {
    Fixture f;
    auto capture = f.capture(CliKind::codex);
    const std::string head = R"({"type":"error","message":"usage limit )";
    const std::string tail = R"("})";
    // The line is 131072 bytes, or 131073 with padding 1; the newline is fed separately and does
    // not count towards the limit.
    const std::string line = head + std::string(131072 - head.size() - tail.size() + padding, 'x') + tail;
    ASSERT_EQ(line.size(), 131072 + padding);
    for (std::size_t i = 0; i < line.size(); i += 4096) capture->feed(0, line.substr(i, 4096));
    capture->feed(0, "\n");
    EXPECT_EQ(capture->flags().usage_limit, padding == 0) << padding;
    // The newline ends the drop, so the line after an oversized one is read as usual.
    capture->feed(0, "{\"type\":\"error\",\"message\":\"HTTP 401\"}\n");
    EXPECT_TRUE(capture->flags().auth_failure);
  }
}

TEST(StreamCapture, EventTableByProgram) {
  struct Case {
    CliKind kind;
    std::string line;
    std::string console;  // what was recorded
    agent::stream::Flags flags;
  };
  // Recording and flagging are separate: a claude result that is no error leaves the console empty
  // yet sets the usage flag, and a plain text line does the same for the sign-in flag. A JSON
  // event of unknown type, or one that belongs to the other program, sets nothing whatever its
  // words. A codex error is recorded as message, result, then errors, and the number 2 among the
  // errors is skipped. Flags are listed with the usage limit first and the sign-in second.
  for (const auto& c : std::vector<Case>{
           {CliKind::claude,
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]}})",
            "Assistant \xc2\xb7 a\nAssistant \xc2\xb7 b\n", {}},
           {CliKind::claude, R"({"type":"result","is_error":true,"result":"You've hit your limit"})",
            "Provider \xc2\xb7 You've hit your limit\n", {true, false}},
           {CliKind::claude, R"({"type":"result","is_error":false,"result":"usage limit OK"})", "",
            {true, false}},
           {CliKind::claude, R"({"type":"result","result":"fine"})", "", {}},
           {CliKind::codex, R"({"type":"result","is_error":true,"result":"usage limit"})", "", {}},
           {CliKind::claude, R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})",
            "", {}},
           {CliKind::codex, R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
            "", {}},
           {CliKind::codex,
            R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized"}})",
            "Provider \xc2\xb7 unexpected status 401 Unauthorized\n", {false, true}},
           {CliKind::codex, R"({"type":"error","message":"m","errors":["e1",2,"e2"],"result":"r"})",
            "Provider \xc2\xb7 m\nProvider \xc2\xb7 r\nProvider \xc2\xb7 e1\nProvider \xc2\xb7 e2\n", {}},
           {CliKind::codex, R"({"type":"item.completed","item":{"type":"error","message":"quota exceeded"}})",
            "Provider \xc2\xb7 quota exceeded\n", {true, false}},
           {CliKind::codex, R"({"type":"unknown","message":"usage limit, not logged in"})", "", {}},
           {CliKind::codex, "Error: not logged in", "", {false, true}},
           {CliKind::codex, "{\"type\":\"error\",\"message\":\"usage limit \xff\"}", "", {}},
       }) {
    Fixture f;
    auto capture = f.capture(c.kind);
    capture->feed(0, c.line + "\n");
    EXPECT_EQ(f.text(), c.console) << c.line;
    EXPECT_EQ(capture->flags().usage_limit, c.flags.usage_limit) << c.line;
    EXPECT_EQ(capture->flags().auth_failure, c.flags.auth_failure) << c.line;
  }
}

TEST(StreamCapture, WithoutARunNumberNothingIsRecordedButFlagsAreKept) {
  auto console = std::make_shared<agent::console::LockedConsole>();
  const auto run = console->console.start("Manual");
  auto capture = StreamCapture::with_plan(CliKind::codex, console, std::nullopt, nullptr);
  capture->feed(1, "{\"type\":\"error\",\"message\":\"Too many requests\"}\n");
  EXPECT_TRUE(capture->flags().usage_limit);
  // A run is open, yet the capture does not fall back to it: only the opening line is there.
  EXPECT_EQ(console->console.runs().back().text, "Run started \xc2\xb7 Manual\n");
  (void)run;
}

// The real runner feeding the capture from the fake programs' scripted turns, including a
// 10 MiB line, invalid UTF-8 and secrets: the run ends, the flags are right and no secret
// reaches the console.
TEST(StreamCapture, FromTheFakePrograms) {
  struct Case {
    CliKind kind;
    const char* scenario;
    agent::stream::Flags flags;
    bool success;
  };
  for (const auto& c : std::vector<Case>{
           {CliKind::codex, "ok", {}, true},
           {CliKind::claude, "ok", {}, true},
           {CliKind::codex, "usage_limit", {true, false}, false},
           {CliKind::claude, "usage_limit", {true, false}, false},
           {CliKind::codex, "auth_401", {false, true}, false},
           {CliKind::claude, "auth_401", {false, true}, false},
           {CliKind::codex, "long_line", {}, true},
           {CliKind::codex, "invalid_utf8", {}, true},
           {CliKind::claude, "secret", {}, true},
           {CliKind::codex, "garbage", {}, false},
           {CliKind::codex, "early_exit", {}, false},
       }) {
    Fixture f;
    util_test::TempDir home;
    auto capture = f.capture(c.kind);
    auto command = agent::process::clean_command(
        agent_test::fake(std::string(agent::detection::executable_name(c.kind))));
    if (c.kind == CliKind::codex) {
      command.arg("exec").arg("--json").arg("prompt");
    } else {
      command.arg("-p").arg("--output-format").arg("stream-json").arg("--").arg("prompt");
    }
    // The scenario picks the program's script. HOME is a temporary directory, so its path can be
    // searched for below like the other secrets.
    command.set_env("FAKE_AGENT_SCENARIO", c.scenario).set_env("HOME", home.path().string());
    boost::asio::io_context context;
    // No new generation is sent here, so nothing stops the program through this channel.
    util::async::Watch<std::uint64_t> generation(0);
    const auto output = agent_test::run(
        context, agent::process::stream_registered(command, generation.subscribe(), nullptr, capture));
    // A program that fails still gives an output; only the success inside it is false.
    ASSERT_TRUE(output.has_value()) << c.scenario;
    EXPECT_EQ(output->success, c.success) << c.scenario;
    EXPECT_EQ(capture->flags().usage_limit, c.flags.usage_limit) << c.scenario;
    EXPECT_EQ(capture->flags().auth_failure, c.flags.auth_failure) << c.scenario;
    const std::string text = f.text();
    for (const char* secret : {"sk-proj", "ghp_", "Bearer", home.path().c_str()})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.scenario << ": " << text;
    if (std::string(c.scenario) == "secret") {
      EXPECT_NE(text.find("Assistant \xc2\xb7 Here is [redacted]"), std::string::npos) << text;
    }
    if (std::string(c.scenario) == "long_line") {
      // The oversized line is dropped, and the message after it still reaches the plan.
      EXPECT_EQ(f.plan, (std::vector<std::string>{"after the long line"}));
    }
  }
}

}  // namespace
