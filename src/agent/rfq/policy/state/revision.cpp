/*
 * Builds revisions from compiled policies, maps them to JSON, and supplies the bounds error shared
 * by the revision and grant checks.
 */
#include "agent/rfq/policy/state/revision.hpp"

#include "util/json/json.hpp"

namespace agent::rfq::policy::state {

const util::json::Record<Revision>& json_record(util::json::Tag<Revision>) {
  static const auto record = util::json::Record<Revision>("Revision")
                                 .required("version", &Revision::version)
                                 .required("program", &Revision::program)
                                 .required("asOf", &Revision::as_of);
  return record;
}

Error bounds_error() {
  return {"recalibration_bounds",
          "Bounds must bind the reviewed policy and explicitly limit known numeric parameters, "
          "step size and update rate"};
}

std::expected<Revision, Error> record(const Compiled& compiled, std::uint64_t version,
                                      std::int64_t as_of) {
  // Zero is refused because it is the default of an unset revision, and the upper limit itself is
  // still accepted: 2^53 − 1 passes, 2^53 fails.
  if (version == 0 || version > kMaxRevision || as_of <= 0) {
    return std::unexpected(bounds_error());
  }
  return Revision{version, compiled.program, as_of};
}

}  // namespace agent::rfq::policy::state
