#pragma once

// Recorded custom-market payloads for tests, one file each under fixtures/:
// ws_<kind>_<case>.json for pushed WebSocket payloads, http_<verb>_<route>_<case>.json for the
// bodies of HTTP answers.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace exchange::custom::fixtures {

// The file's text; throws when the file is missing, so a misspelt name fails the test loudly.
inline std::string text(std::string_view name) {
  const std::string path =
      std::string(VELTRANO_TEST_DIR) + "/exchange/custom/fixtures/" + std::string(name) + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::json load(std::string_view name) { return nlohmann::json::parse(text(name)); }

// The member names of a JSON object text, in the order written.
inline std::vector<std::string> keys_in_order(std::string_view object_text) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace exchange::custom::fixtures
