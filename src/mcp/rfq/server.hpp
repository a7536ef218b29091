#pragma once

// The tool server of one AI pricing run: JSON-RPC 2.0 over HTTP POST at "/mcp" on 127.0.0.1, on a
// port the system chooses, admitted only with "Bearer " and a token made for the run, answering
// only while the job it was made for is current. The run holds the server for as long as the agent
// program may call it; destroying it stops accepting connections (those already open are still
// served, every request passing the gate, until their peer closes them).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/context.hpp"
#include "mcp/rfq/session.hpp"
#include "platform/http/server.hpp"
#include "util/result.hpp"

namespace mcp::rfq {

// What the agent program's command line needs of the server, borrowed from it.
struct Endpoint {
  const std::string& url;
  const std::string& token;
  const std::vector<std::string>& tools;
};

class Server {
 public:
  // Checks that the pricing, the job and the inputs describe one RFQ, then binds, makes the token
  // and starts serving. Errors: "Invalid RFQ scope", "RFQ immutable terms changed", "RFQ pricing
  // scope mismatch", "RFQ calculation capability is unavailable", "Cannot bind RFQ MCP", "Cannot
  // read RFQ MCP port", "Cannot create RFQ capability".
  static boost::asio::awaitable<util::Result<std::unique_ptr<Server>>> start_pricing(
      std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing,
      agent::rfq::Context context,
      std::shared_ptr<const agent::rfq::calculation::Engine> engine,
      agent::rfq::calculation::Inputs inputs);

  // The endpoint for the very job the server was made for while it is active, else "RFQ
  // capability belongs to another or ended job".
  util::Result<Endpoint> endpoint_for(const agent::rfq::Context& context) const;

  const std::shared_ptr<const Session>& session() const { return session_; }
  const std::string& url() const { return url_; }

 private:
  Server(std::shared_ptr<const Session> session, std::string url,
         std::unique_ptr<platform::http::LoopbackServer> listener)
      : session_(std::move(session)), url_(std::move(url)), listener_(std::move(listener)) {}

  std::shared_ptr<const Session> session_;
  std::string url_;  // "http://127.0.0.1:PORT/mcp"
  std::unique_ptr<platform::http::LoopbackServer> listener_;
};

// The POST handler of "/mcp": the gate, then the JSON-RPC reply.
boost::asio::awaitable<platform::http::ServerResponse> handle(
    std::shared_ptr<const Session> session, platform::http::ServerRequest request);

}  // namespace mcp::rfq
