// The agent run's tool server: its HTTP gate and JSON-RPC framing over real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"

namespace {

using mcp_test::AgentRun;
using http_peer::post;

// Each test gets its own run of the tool server, started in SetUp and reached over loopback. Tests
// act on the server through run and then read three things: the HTTP reply, the exchange double's
// counters and switches, and the console text.
class AgentGate : public ::testing::Test {
 protected:
  AgentRun run;
  void SetUp() override {
    // The exchange and the control are given the same single symbol, which is why a successful
    // get_market answers with exactly one BTCUSDT row.
    run.exchange->market = mcp_test::listing({"BTCUSDT"});
    run.control->seed({"BTCUSDT"});
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // failed to start. The console started here writes the "Run started" line that opens every
    // console text compared below.
    ASSERT_TRUE(run.start(mcp::kLive, 0, run.control->shared_console->console.start("manual")))
        << run.failure;
  }
};

// Sends a table of requests through one shared run, so the two checks after the loop cover the
// side effects of the whole table at once.
TEST_F(AgentGate, AnswersEachRequestAsTheGateAndTheFramingSay) {
  const auto host = run.host();
  const auto bearer = "Authorization: Bearer " + run.token();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string port = std::to_string(run.port());
  const std::string call_without_id =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_market","arguments":{}}})";
  // The body stays a valid ping, since trailing spaces are legal JSON, so only its size is wrong.
  // Its row also leaves out Authorization: expecting 413 and not 403 shows that the size is judged
  // before the credentials.
  std::string big = ping;
  big.resize(70000, ' ');

  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    // Compared byte for byte, so the keys must stand in alphabetical order: "id", then "jsonrpc",
    // then "result".
    std::string body;
  };
  // Gate rows change one header of an accepted request: Host must match exactly, the scheme is
  // case-sensitive with one space, and an Origin is refused even when empty. In the framing rows,
  // text that is not JSON gives 400, while JSON that is not a valid request gives 200 with an
  // error object. A missing id gives 202 without a body, but a null id is still answered, and ids
  // come back unchanged, even the array [5]. A protocolVersion outside the accepted ones falls
  // back to 2025-03-26.
  const std::vector<Case> cases = {
      {"a plain ping", post({"Host: " + host, bearer}, ping), 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"any Origin", post({"Host: " + host, bearer, "Origin: http://127.0.0.1:" + port}, ping), 403, ""},
      {"an empty Origin", post({"Host: " + host, bearer, "Origin:"}, ping), 403, ""},
      {"Host localhost", post({"Host: localhost:" + port, bearer}, ping), 403, ""},
      {"Host without the port", post({"Host: 127.0.0.1", bearer}, ping), 403, ""},
      {"Host with a trailing dot", post({"Host: 127.0.0.1.:" + port, bearer}, ping), 403, ""},
      {"no Host", post({bearer}, ping), 403, ""},
      {"the scheme in lower case", post({"Host: " + host, "Authorization: bearer " + run.token()}, ping), 403, ""},
      {"two spaces after the scheme", post({"Host: " + host, "Authorization: Bearer  " + run.token()}, ping), 403, ""},
      {"no Authorization", post({"Host: " + host}, ping), 403, ""},
      {"another token", post({"Host: " + host, "Authorization: Bearer " + std::string(64, 'a')}, ping), 403, ""},
      {"not JSON", post({"Host: " + host, bearer}, "ping please"), 400, "Invalid JSON"},
      {"an empty array", post({"Host: " + host, bearer}, "[]"), 200,
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC"},"id":null,"jsonrpc":"2.0"})"},
      {"only the version", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0"})"), 202, ""},
      {"a call without id", post({"Host: " + host, bearer}, call_without_id), 202, ""},
      {"a ping with a null id", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})"),
       200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"the version as a number", post({"Host: " + host, bearer}, R"({"jsonrpc":2.0,"id":3,"method":"ping"})"),
       200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC"},"id":3,"jsonrpc":"2.0"})"},
      {"the version with a space", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0 ","id":"a","method":"ping"})"),
       200, R"({"error":{"code":-32600,"message":"Invalid JSON-RPC"},"id":"a","jsonrpc":"2.0"})"},
      {"an unknown method", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":[5],"method":"resources/list"})"),
       200, R"({"error":{"code":-32601,"message":"Method not found"},"id":[5],"jsonrpc":"2.0"})"},
      {"initialize 2025-06-18",
       post({"Host: " + host, bearer},
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
       200,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zevud-ade","version":"0.1.0"}}})"},
      {"initialize an unlisted date",
       post({"Host: " + host, bearer},
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-01-01"}})"),
       200,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"zevud-ade","version":"0.1.0"}}})"},
      {"initialize a number",
       post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2025}})"),
       200,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"zevud-ade","version":"0.1.0"}}})"},
      {"70,000 bytes without credentials", post({"Host: " + host}, big), 413, ""},
      {"a GET", post({"Host: " + host, bearer}, "", "/mcp", "GET"), 405, ""},
      {"another path", post({"Host: " + host, bearer}, ping, "/other"), 404, ""},
  };
  for (const auto& c : cases) {
    const auto reply = run.send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // For these three statuses only the code is checked; the empty body in their rows is a
    // placeholder.
    if (c.status != 404 && c.status != 405 && c.status != 413) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // These replies carry no body, so they must not announce a type for one.
    if (c.status == 403 || c.status == 202) {
      EXPECT_FALSE(reply.headers.contains("content-type")) << c.name;
    }
  }
  // The call without id ran nothing and wrote nothing to the console.
  EXPECT_EQ(run.exchange->snapshots.load(), 0);
  // The bytes c2 b7 are the middle dot in UTF-8. Comparing the whole text proves that refused
  // requests left no line either.
  EXPECT_EQ(run.console_text(), "Run started \xc2\xb7 manual\n");
}

// Requests written before any answer is read are answered in order, each tool call running once.
TEST_F(AgentGate, AnswersPipelinedRequestsInOrderAndRunsEachCallOnce) {
  const auto call = [](int id) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", "get_market"}, {"arguments", nlohmann::json::object()}}}}
        .dump();
  };
  // The ping sits between two tool calls, so a server that answered the quicker request first
  // would show up as id 2 arriving before id 1.
  const std::vector<std::string> requests = {
      post(run.admitted(), call(1)),
      post(run.admitted(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
      post(run.admitted(), call(3)),
  };
  const auto count = [](const std::string& text, const std::string& line) {
    std::size_t found = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
  };
  // The console belongs to the run and keeps growing across the loop, so the expected count is a
  // running total: 2 after the first cut, 4 after the second.
  std::size_t calls = 0;
  // Each cut is another way of splitting the same three requests into writes, tried on a new
  // connection so that no leftover bytes reach the next one.
  for (const auto& cut : http_peer::cuts_of(requests)) {
    http_peer::Client client(run.port());
    client.write_cut(requests, cut);
    for (int id = 1; id <= 3; ++id) {
      const auto reply = client.read();
      // Fatal, because after a missing reply the remaining ids could no longer be matched to their
      // requests.
      ASSERT_EQ(reply.status, 200u) << cut.name << ", id " << id;
      EXPECT_EQ(nlohmann::json::parse(reply.body)["id"], id) << cut.name;
    }
    calls += 2;
    const auto console = run.console_text();
    EXPECT_EQ(count(console, "Tool call \xc2\xb7 get_market"), calls) << cut.name;
    EXPECT_EQ(count(console, "Tool result \xc2\xb7 get_market"), calls) << cut.name;
  }
}

// The pipelining stress: a thousand connections each write a call, a ping and a call in one write;
// every answer comes, in order.
TEST_F(AgentGate, AThousandPipelinedTriplesLoseNoAnswer) {
  const auto call = [](int id) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", "get_market"}, {"arguments", nlohmann::json::object()}}}}
        .dump();
  };
  // Joined into one string so that a single write carries all three requests and the server may
  // find the next request already waiting behind the one it is reading.
  const std::string triple = post(run.admitted(), call(1)) +
                             post(run.admitted(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})") +
                             post(run.admitted(), call(3));
  int answered = 0;
  for (int iteration = 0; iteration < 1000; ++iteration) {
    http_peer::Client client(run.port());
    client.write(triple);
    for (int id = 1; id <= 3; ++id) {
      const auto reply = client.read();
      // The first missing or misplaced answer ends the test, so the summary line is printed only
      // once all 3000 have arrived.
      ASSERT_EQ(reply.status, 200u) << "iteration " << iteration << ", id " << id;
      ASSERT_EQ(nlohmann::json::parse(reply.body)["id"], id) << "iteration " << iteration;
      ++answered;
    }
  }
  std::cout << "1000 iterations of three pipelined requests: " << answered << " answers, "
            << 3000 - answered << " lost\n";
}

// Connections opened all at once, before any of them writes, are each answered.
TEST_F(AgentGate, TwoHundredConnectionsOpenedAtOnceAreEachAnswered) {
  const auto statuses =
      http_peer::at_once(run.port(), post(run.admitted(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 200);
  // The 200u is the HTTP status and the last 200 is the number of connections; one refused or
  // unanswered connection makes the count fall short.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 200);
}

// Revoking must reach connections that are already open as well as new ones, and it answers 410
// where the gate's refusals answer 403. The server keeps listening after the revocation; only stop
// closes the port.
TEST_F(AgentGate, ARevokedRunIsGoneEvenForAPingAndItsPortClosesWithTheServer) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Opened and used before the revocation, so the later 410 on it cannot come from a check made
  // only when a connection is accepted.
  http_peer::Client kept(run.port());
  EXPECT_EQ(kept.exchange(post(run.admitted(), ping)).status, 200u);
  run.server->scope.revoke();
  EXPECT_EQ(run.post(ping).status, 410u);
  EXPECT_EQ(kept.exchange(post(run.admitted(), ping)).status, 410u);
  // Read before stop, while the server that owns the port is still there.
  const auto port = run.port();
  run.stop();
  http_peer::Client late(port);
  EXPECT_FALSE(late.connected());
}

TEST_F(AgentGate, APauseDuringASlowCallEndsItWithoutAResultLine) {
  // The snapshot takes 400 ms and the revocation comes after about 100 ms, so it lands while the
  // call is waiting: late enough for the call line to be written, early enough that no result
  // exists.
  run.exchange->snapshot_delay = std::chrono::milliseconds(400);
  // The call blocks until it is answered, so it runs on another thread and leaves this one free to
  // revoke.
  auto pending = std::async(std::launch::async, [this] { return run.tool("get_market", nlohmann::json::object()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.server->scope.revoke();  // what the controller's pause does to the run
  const auto [failed, text] = pending.get();
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "Agent run has ended");
  const auto console = run.console_text();
  EXPECT_NE(console.find("Tool call \xc2\xb7 get_market {}"), std::string::npos) << console;
  EXPECT_EQ(console.find("Tool result"), std::string::npos) << console;
}

// The client gets the bare sentence, while the console line adds the error's category and the
// retry hint. The second call then succeeds on the same run, so a failed call does not end it.
TEST_F(AgentGate, AFailedCallWritesItsSentenceToTheConsoleWithTheRetryHint) {
  run.exchange->fail = true;
  EXPECT_EQ(run.tool("get_market", nlohmann::json::object()), std::make_pair(true, std::string("exchange down")));
  run.exchange->fail = false;
  const auto [failed, text] = run.tool("get_market", nlohmann::json::object());
  EXPECT_FALSE(failed);
  // No price has been fed, so the fields are null here, and the console shows the same nulls as
  // "No price yet" and "Unavailable".
  EXPECT_EQ(text, R"([{"feed_status":null,"price":null,"realized_vol":null,"symbol":"BTCUSDT"}])");
  EXPECT_EQ(run.console_text(),
            "Run started \xc2\xb7 manual\n"
            "Tool call \xc2\xb7 get_market {}\n"
            "Tool result \xc2\xb7 get_market \xe2\x86\x92 validation/error: exchange down. Correct and "
            "retry if permitted.\n"
            "Tool call \xc2\xb7 get_market {}\n"
            "Tool result \xc2\xb7 get_market \xe2\x86\x92 BTCUSDT No price yet \xc2\xb7 RV1h Unavailable\n");
}

// Stands outside the fixture, whose SetUp would already have started a server. It calls
// start_for_run directly to look at the returned error itself.
TEST(AgentServerStart, TheControllersRefusalIsTheFailureAndNothingServes) {
  AgentRun run;
  run.change_settings(false);  // the run was reserved at generation 0; the settings moved on
  auto started = run.io.await(mcp::Server::start_for_run(mcp::kLive, 0, std::nullopt, run.control,
                                                         run.exchange, 0));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Agent run is no longer active");
}

}  // namespace
