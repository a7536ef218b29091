#pragma once

// The loss-limit documents' case table (cases/documents.json) and its valid fixtures: a
// capability advertising everything, a policy with one entry of every kind, and settings whose
// utilization has a row of every metric, two latches and a drawdown epoch. The same table is
// answered by ajv and by the simulated exchange's own validation.

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace maker_loss::fixtures {

inline const nlohmann::json& table() {
  static const nlohmann::json cell = [] {
    const std::filesystem::path path =
        std::filesystem::path(VELTRANO_SOURCE_DIR) / "tests/maker_loss/cases/documents.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return nlohmann::json::parse(in);
  }();
  return cell;
}

inline nlohmann::json capability() { return table()["fixtures"]["capability"]; }
inline nlohmann::json policy() { return table()["fixtures"]["policy"]; }
inline nlohmann::json settings() { return table()["fixtures"]["settings"]; }

}  // namespace maker_loss::fixtures
