/*
 * Moves a policy text from draft to active, either by a reviewed apply or by an automatic
 * recalibration under a grant. Both ways in first demand a rising revision number and a text that
 * compiles; a proposal then becomes active only if the caller's permit, the grant's bounds and its
 * rate agree, and otherwise waits as the draft. The changing operations finish their fallible
 * checks before they assign members, which is how an error leaves the state untouched. A state
 * read from storage has not passed these checks, so rebuild repeats them.
 */
#include "agent/rfq/policy/state/state.hpp"

#include <utility>

#include "util/json/json.hpp"

namespace agent::rfq::policy::state {

namespace {

std::unexpected<Error> revision_error(const char* detail) {
  return std::unexpected(Error{"policy_revision", detail});
}

bool number_in_range(std::uint64_t version) { return version >= 1 && version <= kMaxRevision; }

// Steps shared by stage and propose: a number above both stored ones, then the text read and
// compiled.
std::expected<Compiled, Error> admit_text(const State& state, std::string_view text,
                                          std::uint64_t revision) {
  // An equal number is refused as well: with active 7 and draft 9 the next must be at least 10. An
  // absent revision sets no limit.
  if ((state.active && state.active->version >= revision) ||
      (state.draft && state.draft->version >= revision)) {
    return revision_error("Policy revision must increase");
  }
  return parse(text);
}

std::expected<void, Error> check_revision(const Revision& revision) {
  if (!number_in_range(revision.version) || revision.as_of < 1) {
    return std::unexpected(bounds_error());
  }
  // Compiled only to learn whether it still can be; the result is dropped.
  const auto compiled = compile(revision.program);
  if (!compiled) return std::unexpected(compiled.error());
  return {};
}

}  // namespace

const util::json::Record<State>& json_record(util::json::Tag<State>) {
  static const auto record = util::json::Record<State>("State")
                                 .optional("active", &State::active)
                                 .optional("draft", &State::draft)
                                 .optional("grant", &State::grant)
                                 .required("audit", &State::audit);
  return record;
}

std::expected<void, Error> State::stage(std::string_view text, std::uint64_t revision,
                                        std::int64_t as_of) {
  const auto compiled = admit_text(*this, text, revision);
  if (!compiled) return std::unexpected(compiled.error());
  auto made = record(*compiled, revision, as_of);
  if (!made) return std::unexpected(made.error());
  draft = std::move(*made);
  return {};
}

// The expected number ties the approval to one draft: if another was stored after the user looked,
// the numbers differ and nothing is activated.
std::expected<void, Error> State::apply(std::uint64_t expected_revision, std::int64_t now) {
  if (!draft || draft->version != expected_revision) {
    return revision_error("Review the exact current policy draft");
  }
  const auto compiled = compile(draft->program);
  if (!compiled) return std::unexpected(compiled.error());
  if (now <= 0) return std::unexpected(bounds_error());
  append_audit(audit, Audit{expected_revision, now, false});
  active = std::move(draft);
  // Moving from an optional leaves it engaged with a moved-from revision, so it has to be emptied
  // explicitly.
  draft.reset();
  grant.reset();
  return {};
}

// Problems are reported as a single line of text rather than as an error, so the caller always has
// something to show unless there is no draft.
std::vector<std::string> State::diff() const {
  if (!draft) return {};
  const auto proposed = compile(draft->program);
  if (!proposed) return {"Invalid draft"};
  if (!active) return {"New reviewed policy required"};
  const auto current = compile(active->program);
  if (!current) return {"Invalid active policy"};
  // Once the shape differs, a list of changed numbers would understate the change, so it is
  // replaced by one general line.
  if (proposed->shape != current->shape) {
    return {"Model, contexts, grids, coverage or freshness changed; human review required"};
  }
  std::vector<std::string> lines;
  for (const auto& [path, value] : proposed->parameter_values) {
    const auto before = current->parameter_values.find(path);
    if (before == current->parameter_values.end() || before->second != value) {
      lines.push_back("Changed " + path);
    }
  }
  if (lines.empty()) lines.push_back("No numeric parameter changes");
  return lines;
}

// Even a proposal that turns out to be unchanged must carry a higher number than both stored
// revisions, because admit_text runs first.
std::expected<ProposeOutcome, Error> State::propose(std::string_view text, std::uint64_t revision,
                                                    std::int64_t now,
                                                    const RecalibrationPermit& permit) {
  const auto proposal = admit_text(*this, text, revision);
  if (!proposal) return std::unexpected(proposal.error());
  if (!active) {
    auto made = record(*proposal, revision, now);
    if (!made) return std::unexpected(made.error());
    draft = std::move(*made);
    return ProposeOutcome::staged;
  }
  const auto current = compile(active->program);
  if (!current) return std::unexpected(current.error());
  // Returns before anything is stored, so an existing draft stays as it was.
  if (proposal->shape == current->shape &&
      proposal->parameter_values == current->parameter_values) {
    return ProposeOutcome::unchanged;
  }

  // The tests on grant and its envelope rely on this left-to-right order, since the grant is
  // dereferenced only after it is known to exist. Requiring a now later than the active as_of
  // keeps the times of successive revisions rising.
  bool automatic = permit.automatic_mode && !permit.stopped && permit.publishing && grant &&
                   grant->envelope.enabled && active->as_of < now;
  if (automatic) {
    const auto inside = within(*grant, *proposal, current->parameter_values, true);
    if (!inside) return std::unexpected(inside.error());
    // Being outside the bounds or too early is not a failure: the proposal falls back to a draft
    // for review.
    automatic = *inside && rate_allows(*grant, active->as_of, now);
  }

  // Made before the history and audit are touched, because record can still refuse the number or
  // the time.
  auto made = record(*proposal, revision, now);
  if (!made) return std::unexpected(made.error());
  if (!automatic) {
    draft = std::move(*made);
    return ProposeOutcome::staged;
  }
  note_automatic_update(*grant, now);
  append_audit(audit, Audit{revision, now, true});
  active = std::move(*made);
  // An older draft was numbered below the revision just applied, so it is dropped rather than left
  // to replace it. Unlike apply, the grant stays and goes on binding its original anchor.
  draft.reset();
  return ProposeOutcome::applied;
}

std::expected<void, Error> State::rebuild() const {
  // Pointers are used so that the two optionals are checked in place, without copying their
  // programs.
  for (const std::optional<Revision>* revision : {&active, &draft}) {
    if (!*revision) continue;
    if (auto checked = check_revision(**revision); !checked) return checked;
  }
  if (audit.size() > kMaxAudit) return std::unexpected(bounds_error());
  for (const Audit& entry : audit) {
    if (!number_in_range(entry.version) || entry.at < 1) return std::unexpected(bounds_error());
  }
  if (!grant) return {};
  // Runs last, after the active revision has been checked on its own; a grant without an active
  // revision is refused there.
  return check_grant(*grant, active);
}

std::expected<void, Error> State::set_bounds(std::string_view envelope_text) {
  auto made = grant_for(envelope_text, active);
  if (!made) return std::unexpected(made.error());
  // Replaces the former grant whole, including its history, so the hourly count starts again from
  // zero.
  grant = std::move(*made);
  return {};
}

std::optional<std::string> State::bounds_json() const { return state::bounds_json(grant); }

}  // namespace agent::rfq::policy::state
