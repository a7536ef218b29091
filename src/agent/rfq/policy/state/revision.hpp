#pragma once

// One revision of the maker's pricing policy: its number, the document and when it was staged or
// proposed. Revisions are made only by `record`, from a compiled policy.

#include <cstdint>
#include <expected>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/error.hpp"
#include "agent/rfq/policy/program.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::policy::state {

// Revision numbers lie in 1 to 2^53 − 1, so that every reader of the stored JSON keeps them exact.
inline constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;

// JSON {"version", "program", "asOf"}, all required, no other key; the program nested as an
// object in the compact form.
struct Revision {
  std::uint64_t version = 0;
  Program program;
  std::int64_t as_of = 0;  // exchange server time, ms, > 0

  bool operator==(const Revision&) const = default;
};

const util::json::Record<Revision>& json_record(util::json::Tag<Revision>);

// The one way a revision is made: "recalibration_bounds" for a number outside 1 to 2^53 − 1 or
// an instant not above 0; the rest of the compiled value is dropped.
std::expected<Revision, Error> record(const Compiled& compiled, std::uint64_t version,
                                      std::int64_t as_of);

// rule "recalibration_bounds": "Bounds must bind the reviewed policy and explicitly limit known
// numeric parameters, step size and update rate".
Error bounds_error();

}  // namespace agent::rfq::policy::state
