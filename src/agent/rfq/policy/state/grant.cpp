/*
 * Decides when a policy may be moved without a new review and keeps the history that limits how
 * often. An envelope text and the active revision become a grant whose anchor is a copy of that
 * revision, so later automatic updates move the active policy while the bounds stay tied to the
 * reviewed one. A proposal is tested first for its values and then for its timing; once accepted,
 * its instant goes into the grant, where the next timing test counts it. A stored grant goes
 * through the same envelope validation again when it is checked. Bounds stay decimal text and are
 * parsed at each comparison.
 */
#include "agent/rfq/policy/state/grant.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "util/json/json.hpp"

namespace agent::rfq::policy::state {

namespace {

constexpr std::int64_t kHourMs = 3600000;
// Equals the highest rate validate_envelope accepts. rate_allows passes with at most 59 recent
// instants at that rate, and note_automatic_update then drops the old ones and adds one, which
// gives 60 at most.
constexpr std::size_t kMaxAppliedAt = 60;

std::unexpected<Error> bounds() { return std::unexpected(bounds_error()); }

// now − t, saturated at the signed 64-bit limits.
std::int64_t saturating_difference(std::int64_t now, std::int64_t t) {
  // The difference of two 64-bit values may not fit in 64 bits, and signed overflow is undefined.
  // With now at the maximum and t = -1 the true result is 2^63, which is clamped to 2^63 − 1.
  const __int128 d = static_cast<__int128>(now) - t;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The limit is strict: an instant 3,599,999 ms old counts, one 3,600,000 ms old does not. An
// instant later than now gives a negative difference and counts as recent.
bool within_last_hour(std::int64_t now, std::int64_t t) {
  return saturating_difference(now, t) < kHourMs;
}

// The result points into the envelope's own vector, so it must not be used after that vector
// changes or goes away. The first match is enough because validate_envelope refuses a repeated
// path.
const ParameterBound* bound_for(const Envelope& envelope, const std::string& path) {
  const auto it = std::find_if(envelope.parameters.begin(), envelope.parameters.end(),
                               [&](const ParameterBound& b) { return b.path == path; });
  return it == envelope.parameters.end() ? nullptr : &*it;
}

}  // namespace

const util::json::Enum<EnvelopeVersion>& json_enum(util::json::Tag<EnvelopeVersion>) {
  static const util::json::Enum<EnvelopeVersion> table{
      {EnvelopeVersion::recalibration_v1, "recalibration/v1"}};
  return table;
}

const util::json::Record<ParameterBound>& json_record(util::json::Tag<ParameterBound>) {
  static const auto record = util::json::Record<ParameterBound>("ParameterBound")
                                 .required("path", &ParameterBound::path)
                                 .required("minimum", &ParameterBound::minimum)
                                 .required("maximum", &ParameterBound::maximum)
                                 .required("maxStep", &ParameterBound::max_step);
  return record;
}

const util::json::Record<Envelope>& json_record(util::json::Tag<Envelope>) {
  static const auto record =
      util::json::Record<Envelope>("Envelope")
          .required("version", &Envelope::version)
          .required("anchorPolicyVersion", &Envelope::anchor_policy_version)
          .required("enabled", &Envelope::enabled)
          .required("minIntervalMs", &Envelope::min_interval_ms)
          .required("maxUpdatesPerHour", &Envelope::max_updates_per_hour)
          .required("parameters", &Envelope::parameters);
  return record;
}

const util::json::Record<Grant>& json_record(util::json::Tag<Grant>) {
  static const auto record = util::json::Record<Grant>("Grant")
                                 .required("envelope", &Grant::envelope)
                                 .required("anchor", &Grant::anchor)
                                 .required("appliedAt", &Grant::applied_at);
  return record;
}

const util::json::Record<Audit>& json_record(util::json::Tag<Audit>) {
  static const auto record = util::json::Record<Audit>("Audit")
                                 .required("version", &Audit::version)
                                 .required("at", &Audit::at)
                                 .required("automatic", &Audit::automatic);
  return record;
}

// Stops at the first failing rule. A bound's path is looked up before its decimals are read, so an
// unknown path gives the bounds error even when its numbers are also unreadable.
std::expected<void, Error> validate_envelope(const Envelope& envelope,
                                             std::uint64_t reviewed_version,
                                             const Values& reviewed_values) {
  if (envelope.anchor_policy_version != reviewed_version) return bounds();
  if (envelope.min_interval_ms < 60000 || envelope.min_interval_ms > 86400000) return bounds();
  if (envelope.max_updates_per_hour < 1 || envelope.max_updates_per_hour > 60) return bounds();
  if (envelope.parameters.empty() || envelope.parameters.size() > 400) return bounds();
  if (reviewed_values.empty()) return bounds();
  // Holds views of the paths inside the envelope, which outlives the set, so no path is copied.
  std::set<std::string_view> seen;
  for (const ParameterBound& bound : envelope.parameters) {
    const auto reviewed = reviewed_values.find(bound.path);
    if (reviewed == reviewed_values.end()) return bounds();
    const auto minimum = decimal::signed_(bound.minimum);
    if (!minimum) return std::unexpected(minimum.error());
    const auto maximum = decimal::signed_(bound.maximum);
    if (!maximum) return std::unexpected(maximum.error());
    const auto step = decimal::positive(bound.max_step);
    if (!step) return std::unexpected(step.error());
    if (!seen.insert(bound.path).second) return bounds();
    if (*minimum > *maximum) return bounds();
    // The reviewed value must itself satisfy the bounds, both ends included; otherwise the anchor
    // would lie outside its own grant.
    if (reviewed->second < *minimum || reviewed->second > *maximum) return bounds();
    // For a range of 0.2 to 0.5 a step of 0.3 passes and 0.31 does not. A range of zero width
    // leaves no room for a positive step.
    if (*step > *maximum - *minimum) return bounds();
  }
  return {};
}

// False means the proposal was understood but needs a review; an error means the comparison itself
// could not be made, for instance because the anchor does not compile.
std::expected<bool, Error> within(const Grant& grant, const Compiled& proposal,
                                  const Values& active_values, bool step_check) {
  const auto anchor = compile(grant.anchor.program);
  if (!anchor) return std::unexpected(anchor.error());
  // Tested before the values, since numbers are comparable path by path only between policies of
  // the same shape.
  if (proposal.shape != anchor->shape) return false;
  for (const auto& [path, value] : proposal.parameter_values) {
    const auto anchored = anchor->parameter_values.find(path);
    if (anchored == anchor->parameter_values.end()) return bounds();
    const ParameterBound* bound = bound_for(grant.envelope, path);
    if (bound == nullptr) {
      // A parameter the envelope does not name has no freedom at all: it must equal the anchor's
      // value exactly, even if the active revision differs.
      if (value != anchored->second) return false;
      continue;
    }
    const auto minimum = decimal::signed_(bound->minimum);
    if (!minimum) return std::unexpected(minimum.error());
    if (value < *minimum) return false;
    const auto maximum = decimal::signed_(bound->maximum);
    if (!maximum) return std::unexpected(maximum.error());
    if (value > *maximum) return false;
    // Absolute limits alone would let one update cross the whole range. The step is measured from
    // the active value, not the anchor, so several updates can move further than one step in
    // total.
    if (step_check) {
      const auto active = active_values.find(path);
      if (active == active_values.end()) return bounds();
      const auto step = decimal::positive(bound->max_step);
      if (!step) return std::unexpected(step.error());
      // The distance counts in both directions: from an active 0.30 with a step of 0.05, both 0.25
      // and 0.35 pass and 0.36 fails.
      if (abs(decimal::Rational(value - active->second)) > *step) return false;
    }
  }
  return true;
}

bool rate_allows(const Grant& grant, std::int64_t active_as_of, std::int64_t now) {
  // Widened for the same overflow reason as saturating_difference. A now before active_as_of gives
  // a negative value, which is below the unsigned interval and is refused. With an interval of
  // 60,000, a gap of 59,999 fails and 60,000 passes.
  const __int128 since = static_cast<__int128>(now) - active_as_of;
  if (since < static_cast<__int128>(grant.envelope.min_interval_ms)) return false;
  // Counted rather than taken from the vector's size, because aged instants stay there until the
  // next note_automatic_update.
  const auto recent = std::count_if(grant.applied_at.begin(), grant.applied_at.end(),
                                    [&](std::int64_t t) { return within_last_hour(now, t); });
  return static_cast<std::uint64_t>(recent) < grant.envelope.max_updates_per_hour;
}

// Appending keeps the instants strictly increasing only if now is later than the last one.
// State::propose requires now to be after the active as_of, which an automatic update sets to the
// same instant it records here.
void note_automatic_update(Grant& grant, std::int64_t now) {
  std::erase_if(grant.applied_at, [&](std::int64_t t) { return !within_last_hour(now, t); });
  grant.applied_at.push_back(now);
}

void append_audit(std::vector<Audit>& audit, Audit entry) {
  audit.push_back(entry);
  // Erases the whole excess from the front in one go: 51 entries lose the first, 53 lose the first
  // three.
  if (audit.size() > kMaxAudit) audit.erase(audit.begin(), audit.end() - kMaxAudit);
}

std::expected<Grant, Error> grant_for(std::string_view envelope_text,
                                      const std::optional<Revision>& active) {
  // The size is tested before decoding, so an oversized text is never parsed.
  if (envelope_text.size() > kMaxPolicyBytes) return bounds();
  auto envelope = util::json::decode_text<Envelope>(envelope_text);
  if (!envelope) return bounds();
  if (!active) return bounds();
  const auto compiled = compile(active->program);
  if (!compiled) return std::unexpected(compiled.error());
  if (auto valid = validate_envelope(*envelope, active->version, compiled->parameter_values);
      !valid) {
    return std::unexpected(valid.error());
  }
  // The revision is copied, not referenced, so the anchor stays fixed when the active revision is
  // later replaced.
  return Grant{std::move(*envelope), *active, {}};
}

std::optional<std::string> bounds_json(const std::optional<Grant>& grant) {
  if (!grant) return std::nullopt;
  return util::json::to_text(grant->envelope, util::json::Style::indented);
}

std::expected<void, Error> check_grant(const Grant& grant, const std::optional<Revision>& active) {
  const Revision& anchor = grant.anchor;
  if (anchor.version == 0 || anchor.version > kMaxRevision || anchor.as_of < 1) return bounds();
  const auto& applied = grant.applied_at;
  if (applied.size() > kMaxAppliedAt) return bounds();
  for (std::size_t i = 0; i < applied.size(); ++i) {
    // The first instant must be at least 1 and each later one must exceed its predecessor, so
    // duplicates fail and all are positive.
    if (applied[i] < 1 || (i > 0 && applied[i] <= applied[i - 1])) return bounds();
  }
  const auto anchored = compile(anchor.program);
  if (!anchored) return std::unexpected(anchored.error());
  if (auto valid = validate_envelope(grant.envelope, anchor.version, anchored->parameter_values);
      !valid) {
    return std::unexpected(valid.error());
  }
  // Automatic updates may have moved the active revision past the anchor, so equal or newer is
  // accepted, but a number or time that went backwards is not.
  if (!active || active->version < anchor.version || active->as_of < anchor.as_of) {
    return bounds();
  }
  const auto current = compile(active->program);
  if (!current) return std::unexpected(current.error());
  // The values passed as active ones are not read when step_check is false; comparing the revision
  // with itself would always give a step of zero.
  const auto inside = within(grant, *current, current->parameter_values, false);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return bounds();
  return {};
}

}  // namespace agent::rfq::policy::state
