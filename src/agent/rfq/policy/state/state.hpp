#pragma once

// The Make lane's record of its pricing policy: the active revision (the reviewed policy that
// prices routed RFQs), at most one draft awaiting the user's review, an optional recalibration
// grant and the audit of activations. A plain value: the caller holds the Make session's lock,
// works on its copy and saves the store after a successful change. Every failing operation
// leaves the whole state as it was.
//
// The active revision changes only through `apply`, naming the exact draft the user reviewed, or
// through `propose` when a numeric recalibration lies inside the envelope the user set for the
// current reviewed policy. Whether a policy's assets suit the Make lane is the callers' check.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rfq/policy/error.hpp"
#include "agent/rfq/policy/state/grant.hpp"
#include "agent/rfq/policy/state/revision.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::policy::state {

// What the caller knows of the lane when an agent proposes a policy.
struct RecalibrationPermit {
  bool automatic_mode = false;  // the RFQ's handling mode is "automatic"
  bool stopped = false;         // the exchange stop is in force
  bool publishing = false;      // the Make publication gate is enabled
};

enum class ProposeOutcome {
  applied,    // it became the active revision
  staged,     // it became the draft
  unchanged,  // it equals the active policy; nothing stored
};

// JSON {"active", "draft", "grant", "audit"}, all four always written, an absent revision or
// grant as null; on reading, "active", "draft" and "grant" may be absent or null, "audit" is
// required, and no other key is accepted.
struct State {
  std::optional<Revision> active;
  std::optional<Revision> draft;
  std::optional<Grant> grant;
  std::vector<Audit> audit;  // oldest first, at most 50

  bool operator==(const State&) const = default;

  // Stores a policy text as the draft (replacing any draft): its number must exceed the active's
  // and the draft's, then it is read (32,768 bytes at most, strictly) and compiled, and
  // `record` makes the revision.
  std::expected<void, Error> stage(std::string_view text, std::uint64_t revision,
                                   std::int64_t as_of);

  // Activates the exact draft the user reviewed; the revision keeps its staging time, the audit
  // gains a manual entry and the grant goes (an envelope never outlives its reviewed revision).
  std::expected<void, Error> apply(std::uint64_t expected_revision, std::int64_t now);

  // Review lines comparing the draft with the active policy.
  std::vector<std::string> diff() const;

  // An agent's proposal: unchanged when it equals the active policy in shape and every value;
  // applied at once when the permit, the grant, its envelope and its rate allow; else the draft.
  std::expected<ProposeOutcome, Error> propose(std::string_view text, std::uint64_t revision,
                                               std::int64_t now,
                                               const RecalibrationPermit& permit);

  // Checks a loaded state: revisions, audit and grant; changes nothing.
  std::expected<void, Error> rebuild() const;

  // Sets the recalibration envelope on the active revision (grant.hpp); a failure keeps the
  // earlier grant.
  std::expected<void, Error> set_bounds(std::string_view envelope_text);
  // The stored envelope as indented JSON, or none.
  std::optional<std::string> bounds_json() const;
};

const util::json::Record<State>& json_record(util::json::Tag<State>);

}  // namespace agent::rfq::policy::state
