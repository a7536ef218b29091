#pragma once

// The immutable terms of a custom contract: the structure and the exchange's computed bounds.
// Offers, RFQ statuses, previews, intents, fills and settlements carry it unchanged; comparing two
// contracts tells whether two messages speak of the same terms.

#include "exchange/custom/computed.hpp"
#include "exchange/custom/structure.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Contract {
  Structure structure;
  Computed computed;

  bool operator==(const Contract&) const = default;
};

const util::json::Record<Contract>& json_record(util::json::Tag<Contract>);

}  // namespace exchange::custom
