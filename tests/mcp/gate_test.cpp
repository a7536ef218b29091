// The RFQ tool server's HTTP gate and JSON-RPC framing, over real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/rfq/orchestration/pricing.hpp"
#include "mcp/support/rfq_server.hpp"

namespace {

using namespace std::chrono_literals;
using mcp_test::Client;
using mcp_test::post;
using mcp_test::rpc;

// Drives a running tool server with raw HTTP requests and checks what the gate lets through. SetUp
// opens a pool and starts one job with its server; running then supplies the port, host and token
// that an admitted request needs. Host, Origin and token are judged first (403), then whether the
// job is still current (410), and an admitted request goes on to the JSON-RPC framing. Later tests
// start second jobs in the same pool to show that ports, tokens and endpoints are not shared, and
// end by taking the server and the lease away in turn.
class Gate : public ::testing::Test {
 protected:
  mcp_test::Io io;
  std::shared_ptr<agent::rfq::Pool> pool;
  mcp_test::Priced priced = mcp_test::priced();
  mcp_test::Running running;

  void SetUp() override {
    if (!mcp_test::local_engine()) GTEST_SKIP() << "no verified Python runtime here";
    pool = mcp_test::open_pool(io);
    ASSERT_TRUE(pool);
    running = mcp_test::start(io, *pool, priced);
    ASSERT_TRUE(running.server);
  }

  // Opens a new connection for each request, so a case cannot be affected by what an earlier one
  // left on its connection.
  mcp_test::Reply send(const std::string& bytes) {
    Client client(running.port());
    return client.exchange(bytes);
  }
};

TEST_F(Gate, AnswersEachRequestAsTheGateAndTheFramingSay) {
  const auto host = running.host();
  const auto bearer = "Authorization: Bearer " + running.token();
  const std::string ping = rpc(1, "ping");
  // The port just below the server's, for instance 39999 for 40000. Port 1 takes 2 instead, which
  // avoids the invalid port 0.
  const std::string other_port = "127.0.0.1:" + std::to_string(running.port() == 1 ? 2 : running.port() - 1);
  // Sent without a Content-Length, so the server cannot refuse it from the header and has to count
  // the bytes as they come.
  std::string chunked = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\n" + bearer +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are in hexadecimal: 400 is 1,024 bytes. Sixty-four chunks make exactly 65,536, so
  // the limit is crossed in the sixty-fifth.
  for (int i = 0; i < 65; ++i) chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
  chunked += "1\r\n \r\n0\r\n\r\n";  // 65 × 1,024 + 1 = 66,561 bytes in all
  // Both bodies are a valid ping followed by blanks, so they differ in length alone: 65,536 bytes
  // is the last size accepted and 65,537 the first refused.
  std::string padded = ping;
  padded.resize(65536, ' ');  // blanks after a JSON text are allowed
  std::string over = ping;
  over.resize(65537, ' ');

  // A body of nullopt means that the reply's text is not checked; an empty string means that the
  // reply must have no body.
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::optional<std::string> body;
  };
  // The header cases change one thing at a time from an admitted ping. A right Host does not make
  // up for a wrong one before it, and the token must match to the last byte, with no blank after
  // it. In the framing cases a missing id marks a notification, answered 202 with no body, while
  // an id of null is still an id and gets a full reply. Protocol errors such as an unknown method
  // come back with status 200 and an error object.
  const std::vector<Case> cases = {
      {"a plain ping", post({"Host: " + host, bearer}, ping), 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"Origin null", post({"Host: " + host, bearer, "Origin: null"}, ping), 403, ""},
      {"an empty Origin", post({"Host: " + host, bearer, "Origin:"}, ping), 403, ""},
      {"Host localhost with the port", post({"Host: localhost:" + std::to_string(running.port()), bearer}, ping),
       403, ""},
      {"Host 127.0.0.1 with another port", post({"Host: " + other_port, bearer}, ping), 403, ""},
      {"no Host", post({bearer}, ping), 403, ""},
      {"the right Host second", post({"Host: " + other_port, "Host: " + host, bearer}, ping), 403, ""},
      {"the scheme in lower case", post({"Host: " + host, "Authorization: bearer " + running.token()}, ping),
       403, ""},
      {"a trailing space after the token",
       post({"Host: " + host, "Authorization: Bearer " + running.token() + " "}, ping), 403, ""},
      {"no Authorization", post({"Host: " + host}, ping), 403, ""},
      {"another token", post({"Host: " + host, "Authorization: Bearer " + std::string(64, 'a')}, ping), 403, ""},
      {"a body of []", post({"Host: " + host, bearer}, "[]"), 400, ""},
      {"a body of {}", post({"Host: " + host, bearer}, "{}"), 400, ""},
      {"not JSON", post({"Host: " + host, bearer}, "ping please"), 400, ""},
      {"two JSON texts", post({"Host: " + host, bearer}, ping + ping), 400, ""},
      {"jsonrpc 1.0", post({"Host: " + host, bearer}, R"({"jsonrpc":"1.0","id":1,"method":"ping"})"), 400, ""},
      {"a call without id",
       post({"Host: " + host, bearer},
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_rfq","arguments":{}}})"),
       202, ""},
      {"an id of null", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"initialized with an id",
       post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":"a","method":"notifications/initialized"})"), 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"a method that is not a string", post({"Host: " + host, bearer}, R"({"jsonrpc":"2.0","id":2,"method":7})"),
       200, R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
      {"initialize asking another version",
       post({"Host: " + host, bearer}, rpc(3, "initialize", {{"protocolVersion", "2025-06-18"}})), 200,
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"maker-rfq-calculation","version":"1"}}})"},
      {"a body of 65,536 bytes", post({"Host: " + host, bearer}, padded), 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a body of 65,537 bytes", post({"Host: " + host, bearer}, over), 413, std::nullopt},
      {"a chunked body over the limit", chunked, 413, std::nullopt},
      {"GET", post({"Host: " + host, bearer}, "", "/mcp", "GET"), 405, ""},
      {"PUT", post({"Host: " + host, bearer}, ping, "/mcp", "PUT"), 405, std::nullopt},
      {"another path", post({"Host: " + host, bearer}, ping, "/rpc"), 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = send(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    // The lookup throws when the header is missing, so a 200 without a content type fails the test
    // as well.
    if (c.status == 200) {
      EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    }
  }
  // The notification ran nothing: no market read, nothing submitted.
  EXPECT_EQ(priced.market->reads, 0);
  EXPECT_TRUE(priced.sink->submitted.empty());
}

TEST_F(Gate, ServesManyRequestsOnOneKeptAliveConnection) {
  // One client serves the whole test, so each request after the first depends on the server having
  // kept the connection open.
  Client client(running.port());
  for (int id = 1; id <= 3; ++id) {
    const auto reply = client.exchange(post(running.admitted(), rpc(id, "ping")));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // A refusal keeps the connection too.
  EXPECT_EQ(client.exchange(post({"Host: " + running.host()}, rpc(4, "ping"))).status, 403u);
  EXPECT_EQ(client.exchange(post(running.admitted(), rpc(5, "ping"))).status, 200u);
}

// Connections opened all at once, before any of them writes, are each answered.
TEST_F(Gate, TwoHundredConnectionsOpenedAtOnceAreEachAnswered) {
  // The list holds the HTTP status of each connection. In the check below the first 200 is that
  // status and the second is the number of connections.
  const auto statuses = http_peer::at_once(running.port(), post(running.admitted(), rpc(1, "ping")), 200);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 200);
}

// Shows that admission is judged on each request and not once per connection: the same client is
// served, the job ends, and the next request gets 410.
TEST_F(Gate, AJobThatStoppedBeingCurrentIsAnswered410) {
  struct Case {
    std::string name;
    std::function<void(mcp_test::Running&)> end;
  };
  // Three ways for a job to end. The first sleeps 400 ms against the 300 ms deadline that the loop
  // gives each job.
  const std::vector<Case> cases = {
      {"past the deadline", [](mcp_test::Running&) { std::this_thread::sleep_for(400ms); }},
      {"the pool paused", [this](mcp_test::Running&) { pool->pause(); }},
      {"the run scope revoked",
       [](mcp_test::Running& r) { r.lease->context().job()->scope.revoke(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh_pool = mcp_test::open_pool(io);
    // The pause step reaches the pool through the fixture's member, so the member must point to
    // this case's pool or the wrong one would be paused.
    pool = fresh_pool;
    auto job = mcp_test::start(io, *fresh_pool, priced, 300ms);
    ASSERT_TRUE(job.server);
    Client client(job.port());
    // Proves that the job was current at first, so the 410 below is due to the step in between.
    EXPECT_EQ(client.exchange(post(job.admitted(), rpc(1, "ping"))).status, 200u);
    c.end(job);
    EXPECT_EQ(client.exchange(post(job.admitted(), rpc(2, "ping"))).status, 410u);
    // The gate still refuses a stranger first.
    EXPECT_EQ(client.exchange(post({"Host: " + job.host()}, rpc(3, "ping"))).status, 403u);
  }
}

TEST_F(Gate, TwoServersHaveTheirOwnPortsAndTokensAndRefuseEachOthers) {
  // The second job runs in the same pool while the first is still active, so neither refusal below
  // can come from an ended job.
  auto second_priced = mcp_test::priced(false, "rfq_2");
  auto second = mcp_test::start(io, *pool, second_priced);
  ASSERT_TRUE(second.server);
  EXPECT_NE(second.port(), running.port());
  EXPECT_NE(second.token(), running.token());
  // The token is 64 lower-case hexadecimal digits, which stand for 32 bytes.
  EXPECT_EQ(running.token().size(), 64u);
  EXPECT_EQ(running.token().find_first_not_of("0123456789abcdef"), std::string::npos);

  // Uses the host of the server that is addressed, so that a refusal can be due to the token
  // alone.
  const auto with_token = [](const mcp_test::Running& on, const std::string& token) {
    return post({"Host: " + on.host(), "Authorization: Bearer " + token}, rpc(1, "ping"));
  };
  EXPECT_EQ(send(with_token(running, second.token())).status, 403u);
  EXPECT_EQ(Client(second.port()).exchange(with_token(second, running.token())).status, 403u);
  EXPECT_EQ(Client(second.port()).exchange(with_token(second, second.token())).status, 200u);
}

TEST_F(Gate, TheEndpointBelongsToItsOwnActiveJobOnly) {
  const auto& context = running.lease->context();
  const auto endpoint = running.server->endpoint_for(context);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->url, "http://" + running.host() + "/mcp");
  EXPECT_EQ(endpoint->token, running.token());
  // Seven, because this RFQ was priced without a handle for policy updates.
  EXPECT_EQ(endpoint->tools.size(), 7u);

  auto other_priced = mcp_test::priced(false, "rfq_2");
  auto other = mcp_test::start(io, *pool, other_priced);
  ASSERT_TRUE(other.server);
  // The other job is active and in the same pool; it is refused because this server was not
  // started for it.
  const auto foreign = running.server->endpoint_for(other.lease->context());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "RFQ capability belongs to another or ended job");

  // Revoking the server's own job leads to the same message, so the caller cannot tell a foreign
  // job from an ended one. This step comes last because the checks above need the job active.
  context.job()->scope.revoke();
  const auto ended = running.server->endpoint_for(context);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "RFQ capability belongs to another or ended job");
}

TEST_F(Gate, StartRefusesAPricingThatIsNotTheJobs) {
  auto other = mcp_test::priced(false, "rfq_2");
  const auto inputs = priced.pricing->inputs(*priced.market->answer);
  const auto& context = running.lease->context();
  const auto engine = mcp_test::local_engine();

  auto changed = mcp_test::priced();
  changed.pricing->offer.window_ends_at += 1;  // the scope was made from the first terms
  auto wrong_contract = inputs;
  wrong_contract.contract.structure.size = "1";
  // The RFQ is at revision 3, so 4 differs by the smallest step.
  auto wrong_revision = inputs;
  wrong_revision.revision = 4;

  struct Case {
    std::string name;
    std::shared_ptr<agent::rfq::orchestration::Pricing> pricing;
    agent::rfq::calculation::Inputs inputs;
    std::string error;
  };
  // The message tells the causes apart: terms that no longer fit their own scope, a scope or
  // contract that is not the job's, and inputs of another revision.
  const std::vector<Case> cases = {
      {"terms changed after the scope", changed.pricing, inputs, "RFQ immutable terms changed"},
      {"another RFQ's pricing", other.pricing, inputs, "RFQ pricing scope mismatch"},
      {"inputs of another contract", priced.pricing, wrong_contract, "RFQ pricing scope mismatch"},
      {"inputs of another revision", priced.pricing, wrong_revision,
       "RFQ calculation capability is unavailable"},
  };
  // The job stays active through the loop, so these refusals come from the pricing or the inputs
  // and not from the job.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = io.await(mcp::rfq::Server::start_pricing(c.pricing, context, engine, c.inputs));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // From here on the pricing and inputs are the matching ones, so the revoked scope is the one
  // thing left to refuse.
  context.job()->scope.revoke();
  const auto ended = io.await(mcp::rfq::Server::start_pricing(priced.pricing, context, engine, inputs));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "RFQ calculation capability is unavailable");
}

TEST_F(Gate, DestroyingTheServerRefusesNewConnectionsAndStillServesOpenOnes) {
  Client open(running.port());
  ASSERT_EQ(open.exchange(post(running.admitted(), rpc(1, "ping"))).status, 200u);
  // The port and the admitting headers are taken while the server still exists, since they are
  // needed after the reset.
  const auto port = running.port();
  const auto admitted = running.admitted();
  // Drops the server but keeps the lease, so the job is still current. That is why the open
  // connection is answered 200 below, while a new one cannot connect.
  running.server.reset();
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(open.exchange(post(admitted, rpc(2, "ping"))).status, 200u);
  running.lease.reset();  // the job ends: the open connection is still gated
  EXPECT_EQ(open.exchange(post(admitted, rpc(3, "ping"))).status, 410u);
}

}  // namespace
