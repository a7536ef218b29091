#pragma once

// What every request of one RFQ's tool server sees: the job it was made for, the certified
// calculation engine, the bearer token, the address the requests must name as their Host, the
// RFQ's pricing context and the names of the tools offered. Built once when the server starts and
// never changed; shared by the server handle and every request in flight.

#include <memory>
#include <string>
#include <vector>

#include "agent/rfq/context.hpp"

namespace agent::rfq::calculation {
class Engine;
}
namespace agent::rfq::orchestration {
struct Pricing;
}

namespace mcp::rfq {

struct Session {
  agent::rfq::Context context;
  std::shared_ptr<const agent::rfq::calculation::Engine> engine;
  std::string token;          // 64 lower-case hexadecimal characters
  std::string expected_host;  // "127.0.0.1:PORT"
  std::shared_ptr<const agent::rfq::orchestration::Pricing> pricing;
  std::vector<std::string> tool_names;
};

}  // namespace mcp::rfq
