#pragma once

// The tools offered to an agent that prices one RFQ: their names (seven, or eight with
// "update_policy" when the user granted policy updates for the job), the descriptors that
// "tools/list" answers ({"description", "inputSchema", "name"}), and the records the handlers read
// the arguments of "submit_quote", "get_recent_closes" and "update_policy" into. The catalogue is
// made per RFQ: its id and revision are constants of the "submit_quote" schema and its assets the
// enumeration of "get_recent_closes".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/band.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::orchestration {
struct Pricing;
}

namespace mcp::rfq::pricing {

inline constexpr std::string_view kCalculation = "calculation";
inline constexpr std::string_view kUpdatePolicy = "update_policy";

// Arguments of "submit_quote".
struct Submit {
  std::string rfq_id;
  std::uint64_t revision = 0;
  std::string premium_usd;  // dollar text
  std::int64_t valid_until = 0;
  std::vector<exchange::custom::Band> bands;

  bool operator==(const Submit&) const = default;
};

// Arguments of "get_recent_closes".
struct Closes {
  std::string asset;
  std::uint64_t limit = 0;

  bool operator==(const Closes&) const = default;
};

// Arguments of "update_policy": the proposed policy document as text.
struct Update {
  std::string json;

  bool operator==(const Update&) const = default;
};

// Every member required, no other member, each of its JSON type.
const util::json::Record<Submit>& json_record(util::json::Tag<Submit>);
const util::json::Record<Closes>& json_record(util::json::Tag<Closes>);
const util::json::Record<Update>& json_record(util::json::Tag<Update>);

// The tool names in catalogue order.
std::vector<std::string> tools(const agent::rfq::orchestration::Pricing& pricing);

// One descriptor for each name of `tools`, in the same order; built anew on every call.
nlohmann::json schemas(const agent::rfq::orchestration::Pricing& pricing);

// The first descriptor of `schemas` named `name`, or null.
const nlohmann::json* descriptor(const nlohmann::json& schemas, std::string_view name);

}  // namespace mcp::rfq::pricing
