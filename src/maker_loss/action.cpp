/*
 * Carries out the page's loss-limit actions as a two-step write. A review checks the requested
 * change against the last state read and keeps the finished request body under a token; a confirm
 * with that token sends the body and then reads the state again. `act` holds the session's mutex
 * throughout and drops state kept for another binding before it handles the action. The `fresh`
 * flag ties the steps together: a review requires it, and a confirm clears it before sending.
 */
#include "maker_loss/action.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "core/locked_core.hpp"
#include "maker_loss/json_values.hpp"
#include "maker_loss/schema.hpp"
#include "util/ids.hpp"
#include "util/json/json.hpp"
#include "util/random.hpp"

namespace maker_loss {

namespace asio = boost::asio;

namespace {

// 2^53 - 1 has its 53 low bits all set, so it also serves as the mask below. It is the largest
// value up to which a JavaScript number holds every integer exactly.
constexpr std::uint64_t kLargestUpdateId = 9'007'199'254'740'991;

// Uniform from 1 to 2^53 - 1, from the operating system's randomness.
util::Result<std::uint64_t> new_update_id() {
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto filled = util::random::fill(bytes); !filled) return std::unexpected(filled.error());
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = (value << 8) | b;
    // Drops the top 11 of 64 random bits, which leaves every 53-bit value equally likely.
    value &= kLargestUpdateId;  // 53 bits
    // Zero is drawn again rather than mapped to another value, which would make that value twice
    // as likely.
    if (value != 0) return value;
  }
}

using json_values::is_true;
using json_values::member;
using json_values::same;

// Where an operation's request goes, and the documents of its body and of the answer.
struct Endpoint {
  const char* path;
  bool post;
  // This and `answer` are names for `schema::validate`: the body is checked before a review is
  // kept, the answer before it counts as an acknowledgment.
  const char* request;
  const char* answer;
};

// Whatever is neither "settings" nor "resume" gets the reset endpoint; `review` produces only
// "settings", "resume" and "reset".
Endpoint endpoint_of(const std::string& operation) {
  if (operation == "settings") {
    return {"/maker-loss-settings", false, "maker_loss_settings_update", "maker_loss_settings_ack"};
  }
  if (operation == "resume") {
    return {"/maker-loss-resume", true, "maker_loss_resume", "maker_loss_resume_ack"};
  }
  return {"/maker-loss-drawdown-reset", true, "maker_loss_drawdown_reset",
          "maker_loss_drawdown_reset_ack"};
}

// The checks and the body of one review; the review itself is kept by the caller.
util::Result<Review> review(const State& state, const Action& action) {
  // The versions, latches and epochs used below all come from the kept view, so a review needs one
  // that is still marked fresh.
  if (!state.fresh) return util::fail("Fresh loss limits required; refresh before reviewing");
  const View& view = state.view;
  if (!view.capability || !is_true(*view.capability, "available")) {
    return util::fail(std::string(kNotAvailableYet));
  }
  if (!view.settings) return util::fail("Fresh settings required");
  const nlohmann::json& capability = *view.capability;
  const nlohmann::json& settings = *view.settings;
  auto update_id = new_update_id();
  if (!update_id) return std::unexpected(std::move(update_id.error()));
  nlohmann::json body = {{"update_id", *update_id},
                         {"expected_policy_version", member(settings, "policy_version")}};
  Review out;
  const nlohmann::json& utilization = member(settings, "utilization");
  if (const auto* policy = std::get_if<action::ReviewPolicy>(&action)) {
    const nlohmann::json& version = member(settings, "policy_version");
    // The type is tested before the conversion, so a version that is no unsigned number also
    // counts as changed. If the page reviewed version 7 and the settings now hold 8, the review is
    // refused.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != policy->expected_policy_version) {
      return util::fail("Policy changed; refresh and review again");
    }
    if (!is_true(capability, "write_allowed")) return util::fail("Device write not allowed");
    if (auto valid = validate_policy(policy->policy, capability); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    body["policy"] = policy->policy;
    out.operation = "settings";
  } else if (const auto* resume = std::get_if<action::ReviewResume>(&action)) {
    if (!is_true(capability, "resume_allowed")) return util::fail("Device resume not allowed");
    const nlohmann::json& latches = member(utilization, "latches");
    if (!latches.is_array()) return util::fail("Missing incidents");
    // Every requested incident must match a latch that can be resumed. With "a" resumable and "b"
    // not, asking for both refuses the whole review. An empty list passes this loop and goes on to
    // the schema check.
    for (const std::string& id : resume->incident_ids) {
      bool resumable = false;
      for (const nlohmann::json& latch : latches) {
        const nlohmann::json& incident = member(latch, "incident_id");
        // `get_ref` throws on a value of another type, so the string test has to come first.
        if (incident.is_string() && incident.get_ref<const std::string&>() == id &&
            is_true(latch, "can_resume")) {
          resumable = true;
          break;
        }
      }
      if (!resumable) return util::fail("Incident cannot be resumed; refresh and review again");
    }
    body["expected_state_version"] = member(settings, "state_version");
    body["incident_ids"] = resume->incident_ids;
    out.operation = "resume";
  } else if (const auto* reset = std::get_if<action::ReviewReset>(&action)) {
    if (!is_true(capability, "reset_allowed")) return util::fail("Device reset not allowed");
    const nlohmann::json& epochs = member(utilization, "drawdown_epochs");
    if (!epochs.is_array()) return util::fail("Missing epochs");
    const auto changed = util::fail("Drawdown epoch changed; refresh and review again");
    if (!reset->resets.is_array()) return changed;
    // Each item must name a scope together with the epoch it has now. An item expecting epoch 3
    // for a scope that is at 4 matches nothing, and one such item refuses the whole review.
    for (const nlohmann::json& item : reset->resets) {
      bool current = false;
      for (const nlohmann::json& epoch : epochs) {
        if (same(member(epoch, "scope"), member(item, "scope")) &&
            same(member(epoch, "epoch"), member(item, "expected_epoch"))) {
          current = true;
          break;
        }
      }
      if (!current) return changed;
    }
    body["expected_state_version"] = member(settings, "state_version");
    body["resets"] = reset->resets;
    // Sent empty, so a reset names no incident to resume along with it.
    body["resume_incident_ids"] = nlohmann::json::array();
    out.operation = "reset";
  }
  // Checks the complete body for the chosen operation, so a malformed one fails here, before a
  // token exists to confirm it with.
  if (auto valid = schema::validate(endpoint_of(out.operation).request, body); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto token = util::ids::local_id();  // 32 lower-case hexadecimal digits
  if (!token) return std::unexpected(std::move(token.error()));
  out.token = std::move(*token);
  // The body is stored whole, with its update id, so a confirm sends exactly what was reviewed.
  out.request = std::move(body);
  return out;
}

asio::awaitable<util::Result<View>> confirm(Session& session, const Identity& identity,
                                            const std::string& token) {
  State& state = session.state();
  std::optional<Review> pending = std::move(state.view.review);
  // Moving from an optional leaves it engaged, so it must be reset explicitly. This happens before
  // the token is compared: a wrong token uses up the review too, and no token can send twice.
  state.view.review.reset();
  if (!pending || pending->token != token) {
    co_return util::fail("Review expired; refresh and review again");
  }
  // Cleared before the request is awaited, so however the write ends, no new review passes until a
  // read has made the state fresh again.
  state.fresh = false;
  state.view.current = false;

  const Endpoint endpoint = endpoint_of(pending->operation);
  auto answer = co_await session.request(endpoint.path, pending->request, endpoint.post, identity);
  std::optional<std::string> failure;  // none: acknowledged
  // The answer is a failure sentence, the not-available marker or a JSON document; the document
  // still has to pass the three checks below.
  if (auto* sentence = std::get_if<std::string>(&answer)) {
    failure = *sentence;
  } else if (std::holds_alternative<Session::NotAvailable>(answer)) {
    failure = std::string(kNotAvailableYet);
  } else {
    const nlohmann::json& ack = std::get<nlohmann::json>(answer);
    if (auto valid = schema::validate(endpoint.answer, ack); !valid) {
      failure = valid.error();
    } else if (!same(member(ack, "update_id"), member(pending->request, "update_id"))) {
      // The acknowledgment must repeat the update id that was sent, otherwise it may belong to
      // another operation.
      failure = "Uncorrelated loss limits acknowledgment";
    } else if (auto settled = validate_settings(member(ack, "settings")); !settled) {
      failure = settled.error();
    }
  }
  // The read settles what the exchange holds now, whatever the write's outcome.
  (void)co_await session.refresh(state, identity);
  // Success needs both the acknowledgment and a good read afterwards. An acknowledged write whose
  // read failed is reported as unresolved below.
  if (!failure && state.fresh) {
    state.view.message =
        "Exchange acknowledged the operation; current state read. Saving never resumes quoting.";
  } else if (failure && *failure == kNotAvailableYet) {
    state.view.message = std::string(kNotAvailableYet);
  } else if (!state.fresh) {
    state.view.message =
        "Outcome unresolved. Refresh current state before any new review; the operation will not "
        "be replayed.";
  } else {
    // `failure` holds a value here: the state is fresh, and a fresh state without a failure took
    // the first branch.
    state.view.message =
        *failure + ". Current state read; review again. The operation was not replayed.";
  }
  // A failed write still returns the view, with its message; only a missing or mismatched review
  // gives an error result.
  co_return state.view;
}

}  // namespace

// The guard lives until the coroutine ends, across its network waits, so actions on one session
// run one after another. The identity is checked after the lock is obtained, because the wait for
// it can be long.
asio::awaitable<util::Result<View>> act(Session& session, const Identity& identity, Action action) {
  auto guard = co_await session.mutex().lock();
  if (auto valid = identity.check(); !valid) co_return std::unexpected(std::move(valid.error()));
  State& state = session.state();
  const Binding binding = identity.binding();
  // A changed binding discards the whole view, including a pending review, so a review made under
  // one binding cannot be confirmed under another.
  if (!state.binding || *state.binding != binding) {
    state.view = View{};
    state.fresh = false;
    state.binding = binding;
  }

  if (std::holds_alternative<action::Refresh>(action)) {
    // A failed read is not an error result: the page gets the kept view with a message.
    if (auto read = co_await session.refresh(state, identity); !read) {
      state.view.message = "Could not read current loss limits. Refresh before reviewing.";
    }
    co_return state.view;
  }
  if (std::holds_alternative<action::Cancel>(action)) {
    // Needs no token and does nothing when no review is pending; the message stays as it was.
    state.view.review.reset();
    co_return state.view;
  }
  if (const auto* confirmation = std::get_if<action::Confirm>(&action)) {
    co_return co_await confirm(session, identity, confirmation->token);
  }
  state.view.review.reset();  // a failing review leaves none behind
  auto made = review(state, action);
  if (!made) co_return std::unexpected(std::move(made.error()));
  state.view.review = std::move(*made);
  // Cleared only after a successful review; when one fails, the earlier message remains.
  state.view.message.reset();
  co_return state.view;
}

// Takes the identity under the core's mutex and releases it before `act` starts, so the exchange
// requests made there do not hold up other users of the core. The optional lets the identity
// outlive the locked block.
asio::awaitable<util::Result<View>> maker_loss_action_with(core::LockedCore& shared,
                                                           Session& session, Action action) {
  std::optional<Identity> identity;
  {
    auto guard = co_await shared.mutex.lock();
    auto made = shared.core->loss_identity();
    if (!made) co_return std::unexpected(std::move(made.error()));
    identity.emplace(std::move(*made));
  }
  co_return co_await act(session, *identity, std::move(action));
}

namespace action {

// Like the other record functions here, builds its description once, on the first call, and
// returns the same object from then on.
const util::json::Record<Refresh>& json_record(util::json::Tag<Refresh>) {
  static const auto record = util::json::Record<Refresh>("Refresh").skip_unknown();
  return record;
}

const util::json::Record<ReviewPolicy>& json_record(util::json::Tag<ReviewPolicy>) {
  static const auto record =
      util::json::Record<ReviewPolicy>("ReviewPolicy")
          .required("policy", &ReviewPolicy::policy)
          .required("expected_policy_version", &ReviewPolicy::expected_policy_version);
  return record;
}

const util::json::Record<ReviewResume>& json_record(util::json::Tag<ReviewResume>) {
  static const auto record = util::json::Record<ReviewResume>("ReviewResume")
                                 .required("incident_ids", &ReviewResume::incident_ids);
  return record;
}

const util::json::Record<ReviewReset>& json_record(util::json::Tag<ReviewReset>) {
  static const auto record = util::json::Record<ReviewReset>("ReviewReset")
                                 .required("resets", &ReviewReset::resets);
  return record;
}

const util::json::Record<Confirm>& json_record(util::json::Tag<Confirm>) {
  static const auto record =
      util::json::Record<Confirm>("Confirm").required("token", &Confirm::token);
  return record;
}

const util::json::Record<Cancel>& json_record(util::json::Tag<Cancel>) {
  static const auto record = util::json::Record<Cancel>("Cancel").skip_unknown();
  return record;
}

namespace {
// The values of the "type" member, one for each record above and in the same order.
constexpr std::string_view kActionTypes[] = {"refresh",      "review_policy", "review_resume",
                                             "review_reset", "confirm",       "cancel"};
}  // namespace

const util::json::TaggedVariant<Action>& json_variant(util::json::Tag<Action>) {
  static const auto variant =
      util::json::TaggedVariant<Action>("Action", "type", kActionTypes).array_form();
  return variant;
}

}  // namespace action

}  // namespace maker_loss
