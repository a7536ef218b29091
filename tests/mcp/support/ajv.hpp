#pragma once

// Reference answers from ajv (draft 2020-12, the page's dev dependency) for schemas given whole.

#include <nlohmann/json.hpp>

namespace mcp_test {

// For each case {"schema", "instance"}, in order: true, false or {"error": text}.
nlohmann::json ask_ajv(const nlohmann::json& cases);

}  // namespace mcp_test
