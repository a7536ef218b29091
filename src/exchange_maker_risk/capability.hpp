#pragma once

// Whether the exchange offers its maker risk settings to this account, and whether they may be
// read and written: the `maker_risk` block of the catalog's capabilities. Written as
// {"available", "read_allowed", "write_allowed"} in that order.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "util/json/fwd.hpp"

namespace exchange_maker_risk {

struct Capability {
  bool available = false;
  bool read_allowed = false;
  bool write_allowed = false;

  // The block checked against the embedded "maker_risk_capability" document and read; none when
  // either refuses it (the caller treats that as no capability, without a notice).
  static std::optional<Capability> decode(const nlohmann::json& value);

  bool operator==(const Capability&) const = default;
};

const util::json::Record<Capability>& json_record(util::json::Tag<Capability>);

}  // namespace exchange_maker_risk
