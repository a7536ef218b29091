#pragma once

// The exchange's answer to a preview: the exact contract that a structure would become, with the
// exchange-computed maximum payout, bound kind and breakpoints. A preview creates nothing.

#include "exchange/custom/contract.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Preview {
  Contract contract;

  bool operator==(const Preview&) const = default;
};

const util::json::Record<Preview>& json_record(util::json::Tag<Preview>);

}  // namespace exchange::custom
