/*
 * Passes the cases to a Node script through a temporary file and returns the answers it prints.
 * Failure to start node, a non-zero exit or a reply without `answers` throws.
 */
#include "mcp/support/ajv.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mcp_test {

nlohmann::json ask_ajv(const nlohmann::json& cases) {
  namespace fs = std::filesystem;
  nlohmann::json request{{"documents_dir", std::string(VELTRANO_SOURCE_DIR) + "/src/exchange/custom/schema/documents"},
                         {"registered", nlohmann::json::array()},
                         {"cases", cases}};
  // The process id keeps test processes running side by side from sharing a file.
  const fs::path path = fs::path(VELTRANO_BINARY_DIR) / ("ajv_tools_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(path) << request.dump();
  const std::string command = "node '" + std::string(VELTRANO_SOURCE_DIR) +
                              "/tests/exchange/custom/schema/ajv_reference.mjs' '" +
                              std::string(VELTRANO_SOURCE_DIR) + "/ui' '" + path.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run node");
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // Removed before the status check, so a failing script leaves no file behind either.
  fs::remove(path);
  if (status != 0) throw std::runtime_error("ajv_reference.mjs failed: " + output);
  return nlohmann::json::parse(output).at("answers");
}

}  // namespace mcp_test
