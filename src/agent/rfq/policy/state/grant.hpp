#pragma once

// The recalibration envelope: the user's standing permission for an agent to move a few numeric
// parameters of the reviewed policy without a new review (which, between which absolute bounds,
// by how much per update, how often, and whether at all), stored with a copy of the revision it
// binds as a grant; and the audit of activations.
//
// Every failure here is `bounds_error()` ("recalibration_bounds"), except errors of compilation
// and of the decimal readers, which pass through unchanged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/decimal.hpp"
#include "agent/rfq/policy/error.hpp"
#include "agent/rfq/policy/state/revision.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::policy::state {

// "recalibration/v1"
enum class EnvelopeVersion { recalibration_v1 };

// JSON {"path", "minimum", "maximum", "maxStep"}: a parameter path as compilation names it
// ("vol/…", "rho/…", "edge/…"), two signed decimals and a positive one, as strings.
struct ParameterBound {
  std::string path;
  std::string minimum;
  std::string maximum;
  std::string max_step;

  bool operator==(const ParameterBound&) const = default;
};

// JSON {"version", "anchorPolicyVersion", "enabled", "minIntervalMs", "maxUpdatesPerHour",
// "parameters"}; every key required, no other.
struct Envelope {
  EnvelopeVersion version = EnvelopeVersion::recalibration_v1;
  std::uint64_t anchor_policy_version = 0;
  bool enabled = false;  // false keeps the grant but never applies automatically
  std::uint64_t min_interval_ms = 0;
  std::uint32_t max_updates_per_hour = 0;
  std::vector<ParameterBound> parameters;

  bool operator==(const Envelope&) const = default;
};

// JSON {"envelope", "anchor", "appliedAt"}: the envelope, the reviewed revision it was set on,
// and the instants of the automatic updates made under it in the last hour.
struct Grant {
  Envelope envelope;
  Revision anchor;
  std::vector<std::int64_t> applied_at;  // strictly increasing, at most 60

  bool operator==(const Grant&) const = default;
};

// JSON {"version", "at", "automatic"}: one activation.
struct Audit {
  std::uint64_t version = 0;
  std::int64_t at = 0;
  bool automatic = false;

  bool operator==(const Audit&) const = default;
};

inline constexpr std::size_t kMaxAudit = 50;

const util::json::Enum<EnvelopeVersion>& json_enum(util::json::Tag<EnvelopeVersion>);
const util::json::Record<ParameterBound>& json_record(util::json::Tag<ParameterBound>);
const util::json::Record<Envelope>& json_record(util::json::Tag<Envelope>);
const util::json::Record<Grant>& json_record(util::json::Tag<Grant>);
const util::json::Record<Audit>& json_record(util::json::Tag<Audit>);

using Values = std::map<std::string, decimal::Rational>;

// The envelope binds the reviewed revision `reviewed_version` and bounds only parameters it has,
// each once, around their reviewed values, with a step no wider than its range; the interval is
// one minute to one day and the rate 1 to 60 an hour, for 1 to 400 parameters.
std::expected<void, Error> validate_envelope(const Envelope& envelope,
                                             std::uint64_t reviewed_version,
                                             const Values& reviewed_values);

// Whether a compiled proposal lies inside the grant: the anchor's shape (only sigma, rho and
// netEdge numbers may move), each bounded parameter within [minimum, maximum] and, with
// `step_check`, at most maxStep from the active value; each unbounded one at its anchor value.
std::expected<bool, Error> within(const Grant& grant, const Compiled& proposal,
                                  const Values& active_values, bool step_check);

// The rate test, for a proposal at `now`: at least minIntervalMs since the active revision's
// asOf, and fewer than maxUpdatesPerHour automatic updates less than an hour before now.
bool rate_allows(const Grant& grant, std::int64_t active_as_of, std::int64_t now);

// An automatic update at `now`: the instants an hour old or more are dropped, now is appended.
void note_automatic_update(Grant& grant, std::int64_t now);

// Appends an activation, dropping the oldest beyond 50 entries.
void append_audit(std::vector<Audit>& audit, Audit entry);

// The grant that an envelope text sets on the active revision: at most 32,768 bytes, read
// strictly (the reader's own explanation is not kept), an active revision that compiles, and an
// envelope valid for it. `applied_at` starts empty.
std::expected<Grant, Error> grant_for(std::string_view envelope_text,
                                      const std::optional<Revision>& active);

// The stored envelope as two-space indented JSON, or none without a grant.
std::optional<std::string> bounds_json(const std::optional<Grant>& grant);

// The grant check of a loaded state: a sound anchor and history, an envelope valid for the
// anchor, and an active revision no older than the anchor that still lies inside the envelope
// (steps not checked).
std::expected<void, Error> check_grant(const Grant& grant, const std::optional<Revision>& active);

}  // namespace agent::rfq::policy::state
