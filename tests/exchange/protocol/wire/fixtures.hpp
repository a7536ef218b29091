#pragma once

// Recorded exchange messages beside the tests: WebSocket frames as ws_<kind>_<case>.json and HTTP
// bodies as http_<verb>_<endpoint>_<case>.json, in fixtures/.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace exchange::protocol::wire::testing {

// The text of one recorded message, by file name without ".json".
inline std::string fixture(std::string_view name) {
  const std::string path = std::string(VELTRANO_TEST_DIR) + "/exchange/protocol/wire/fixtures/" +
                           std::string(name) + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same message as a value, to change one member before decoding it again.
inline nlohmann::json fixture_value(std::string_view name) {
  return nlohmann::json::parse(fixture(name));
}

}  // namespace exchange::protocol::wire::testing
