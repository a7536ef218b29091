/*
 * Gives each Make action its own struct, so a handler receives only the members its action
 * carries, and joins them in the Input variant. A page value goes in through read_request, which
 * yields a Request: the account text beside one Input. From an Input, action_name and
 * expected_revision answer questions common to the actions, while to_text and to_value turn it
 * back into JSON. The json_record and json_variant overloads are what ties the C++ members to
 * their JSON names, so a new action needs a struct, a record and a place in the variant together.
 */
#pragma once

// What the page asks of the Make lane: the "request" argument of "make_action", which names the
// account the page believes it acts for and one of the 33 Make actions. An action is written as an
// object whose "action" member names it, then "expectedRevision" (every action but snapshot), then
// its own members in declaration order; optional members are written as null when none.
//
// Reading follows the command layer's rules: members are examined in ascending byte order of their
// names, an unknown member is refused at once, the first missing required member in declaration
// order is reported, and the positional array forms are accepted too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace lane_b::make::types {

// Carries no members, so any two snapshots compare equal and there is no revision for
// expected_revision to return.
struct Snapshot {
  bool operator==(const Snapshot&) const = default;
};
// The argument is only a type marker: overload resolution picks the record by Tag's template
// argument. Because that argument is a type of this namespace, argument-dependent lookup finds the
// overload from generic code elsewhere, so it must stay in the same namespace as its struct.
const util::json::Record<Snapshot>& json_record(util::json::Tag<Snapshot>);

// Has the same shape as PrepareCalculation, ReviewConfiguration, ReviewGoLive and Resume. Only the
// type, and so the "action" name, tells them apart; they must not be merged into one alias, since
// the variant would then hold the same type twice.
struct Reset {
  std::uint64_t expected_revision = 0;
  bool operator==(const Reset&) const = default;
};
const util::json::Record<Reset>& json_record(util::json::Tag<Reset>);

struct StageSubscription {
  std::uint64_t expected_revision = 0;
  // None is a different value from an empty string, both under == and in JSON, where none is
  // written as null.
  std::optional<std::string> id;
  SubscriptionDraft draft;
  bool operator==(const StageSubscription&) const = default;
};
const util::json::Record<StageSubscription>& json_record(util::json::Tag<StageSubscription>);

struct ApplySubscription {
  // The two counters share a type and stand side by side, so a swapped pair in a positional
  // initialiser compiles without complaint. The expected revision comes first in every action that
  // has one.
  std::uint64_t expected_revision = 0;
  std::uint64_t draft_version = 0;
  std::string id;
  bool operator==(const ApplySubscription&) const = default;
};
const util::json::Record<ApplySubscription>& json_record(util::json::Tag<ApplySubscription>);

struct DisableSubscription {
  // Here the version stands before the id, while DiscardSubscriptionDraft has the id first. The
  // positional array form follows the member order, so reordering members to make the structs
  // alike would change what such input means.
  std::uint64_t expected_revision = 0;
  std::uint64_t subscription_version = 0;
  std::string id;
  bool operator==(const DisableSubscription&) const = default;
};
const util::json::Record<DisableSubscription>& json_record(util::json::Tag<DisableSubscription>);

struct ArchiveSubscription {
  std::uint64_t expected_revision = 0;
  std::string id;
  bool operator==(const ArchiveSubscription&) const = default;
};
const util::json::Record<ArchiveSubscription>& json_record(util::json::Tag<ArchiveSubscription>);

struct DescribeSubscription {
  std::uint64_t expected_revision = 0;
  std::optional<std::string> id;
  // Free text beside an optional id; DescribePolicy has the text alone.
  std::string text;
  bool operator==(const DescribeSubscription&) const = default;
};
const util::json::Record<DescribeSubscription>& json_record(util::json::Tag<DescribeSubscription>);

struct ChooseSubscription {
  std::uint64_t expected_revision = 0;
  // Both ids are plain strings, so nothing in the type system catches one passed for the other.
  std::string rfq_id;
  std::string subscription_id;
  bool operator==(const ChooseSubscription&) const = default;
};
const util::json::Record<ChooseSubscription>& json_record(util::json::Tag<ChooseSubscription>);

struct ApproveRequest {
  std::uint64_t expected_revision = 0;
  // The token precedes the RFQ id, the reverse of StageQuote. Both are strings, so code copied
  // between the two with positional initialisers would compile and exchange them.
  std::string request_token;
  std::string rfq_id;
  bool operator==(const ApproveRequest&) const = default;
};
const util::json::Record<ApproveRequest>& json_record(util::json::Tag<ApproveRequest>);

struct StageQuote {
  std::uint64_t expected_revision = 0;
  std::string rfq_id;
  std::string request_token;
  bool operator==(const StageQuote&) const = default;
};
const util::json::Record<StageQuote>& json_record(util::json::Tag<StageQuote>);

struct ReviewQuote {
  std::uint64_t expected_revision = 0;
  std::string rfq_id;
  // Counts revisions of the quote draft and is separate from expected_revision, which is the lane
  // state the page acted on.
  std::uint64_t draft_revision = 0;
  bool operator==(const ReviewQuote&) const = default;
};
const util::json::Record<ReviewQuote>& json_record(util::json::Tag<ReviewQuote>);

struct ApproveQuote {
  std::uint64_t expected_revision = 0;
  std::string rfq_id;
  // A token, where ReviewQuote has a draft revision number: the two steps identify what they refer
  // to in different ways.
  std::string review_token;
  bool operator==(const ApproveQuote&) const = default;
};
const util::json::Record<ApproveQuote>& json_record(util::json::Tag<ApproveQuote>);

struct Decline {
  std::uint64_t expected_revision = 0;
  std::string rfq_id;
  bool operator==(const Decline&) const = default;
};
const util::json::Record<Decline>& json_record(util::json::Tag<Decline>);

struct Withdraw {
  std::uint64_t expected_revision = 0;
  std::string rfq_id;
  std::uint64_t quote_version = 0;
  bool operator==(const Withdraw&) const = default;
};
const util::json::Record<Withdraw>& json_record(util::json::Tag<Withdraw>);

struct ValidatePolicy {
  std::uint64_t expected_revision = 0;
  // The policy travels as one string that itself contains JSON, so it appears escaped inside the
  // request. Reading the request checks that this is a string, not that the policy within it is
  // well formed.
  std::string json;
  bool operator==(const ValidatePolicy&) const = default;
};
const util::json::Record<ValidatePolicy>& json_record(util::json::Tag<ValidatePolicy>);

struct StagePolicy {
  std::uint64_t expected_revision = 0;
  // Same members as ValidatePolicy, yet a distinct alternative: two Inputs holding these types
  // with equal contents are still unequal, because variant equality compares the alternative
  // first.
  std::string json;
  bool operator==(const StagePolicy&) const = default;
};
const util::json::Record<StagePolicy>& json_record(util::json::Tag<StagePolicy>);

struct ApplyPolicy {
  std::uint64_t expected_revision = 0;
  std::uint64_t draft_version = 0;
  bool operator==(const ApplyPolicy&) const = default;
};
const util::json::Record<ApplyPolicy>& json_record(util::json::Tag<ApplyPolicy>);

struct DescribePolicy {
  std::uint64_t expected_revision = 0;
  std::string text;
  bool operator==(const DescribePolicy&) const = default;
};
const util::json::Record<DescribePolicy>& json_record(util::json::Tag<DescribePolicy>);

struct SetRecalibrationBounds {
  std::uint64_t expected_revision = 0;
  // JSON held as text, as in the policy actions.
  std::string json;
  bool operator==(const SetRecalibrationBounds&) const = default;
};
const util::json::Record<SetRecalibrationBounds>& json_record(util::json::Tag<SetRecalibrationBounds>);

struct StageSettings {
  std::uint64_t expected_revision = 0;
  // A whole MakeSettings, not a set of changes. Each of its members must be present on reading,
  // apart from maxLiveQuotes inside the limits, which falls back to 10.
  MakeSettings settings;
  bool operator==(const StageSettings&) const = default;
};
const util::json::Record<StageSettings>& json_record(util::json::Tag<StageSettings>);

struct DiscardSettings {
  std::uint64_t expected_revision = 0;
  // Corresponds to SettingsDraft::revision, which the actions call draftVersion. It comes from the
  // lane's revision counter, so it is not a count of drafts starting at one.
  std::uint64_t draft_version = 0;
  bool operator==(const DiscardSettings&) const = default;
};
const util::json::Record<DiscardSettings>& json_record(util::json::Tag<DiscardSettings>);

struct DiscardSubscriptionDraft {
  std::uint64_t expected_revision = 0;
  std::string id;
  std::uint64_t draft_version = 0;
  bool operator==(const DiscardSubscriptionDraft&) const = default;
};
const util::json::Record<DiscardSubscriptionDraft>& json_record(util::json::Tag<DiscardSubscriptionDraft>);

struct ApplySettings {
  std::uint64_t expected_revision = 0;
  std::uint64_t draft_version = 0;
  bool operator==(const ApplySettings&) const = default;
};
const util::json::Record<ApplySettings>& json_record(util::json::Tag<ApplySettings>);

struct SetGlobalMode {
  std::uint64_t expected_revision = 0;
  // The initial value matches the default of MakeSettings::mode, so a default-built action and a
  // new store agree.
  HandlingMode mode = HandlingMode::approveRequests;
  bool operator==(const SetGlobalMode&) const = default;
};
const util::json::Record<SetGlobalMode>& json_record(util::json::Tag<SetGlobalMode>);

struct SetSubscriptionOverride {
  std::uint64_t expected_revision = 0;
  std::string id;
  // Optional, unlike the mode of SetGlobalMode, so the action can state that there is no mode for
  // this subscription; that is written as null.
  std::optional<HandlingMode> mode;
  bool operator==(const SetSubscriptionOverride&) const = default;
};
const util::json::Record<SetSubscriptionOverride>& json_record(util::json::Tag<SetSubscriptionOverride>);

struct SetLimits {
  std::uint64_t expected_revision = 0;
  // If maxLiveQuotes is missing from the input, this holds 10 after reading, not the value
  // currently in force. Reading checks kinds only, so ranges still have to be checked by
  // validate_limits.
  MakeLimits limits;
  bool operator==(const SetLimits&) const = default;
};
const util::json::Record<SetLimits>& json_record(util::json::Tag<SetLimits>);

struct SetConcurrency {
  std::uint64_t expected_revision = 0;
  // Has the type of MakeSettings::concurrency. Zero is both the default and a readable value, so
  // it cannot serve as a sign that the member was missing.
  std::size_t capacity = 0;
  bool operator==(const SetConcurrency&) const = default;
};
const util::json::Record<SetConcurrency>& json_record(util::json::Tag<SetConcurrency>);

struct SetCalculationBudget {
  std::uint64_t expected_revision = 0;
  std::uint64_t memory_mb = 0;
  bool operator==(const SetCalculationBudget&) const = default;
};
const util::json::Record<SetCalculationBudget>& json_record(util::json::Tag<SetCalculationBudget>);

struct PrepareCalculation {
  std::uint64_t expected_revision = 0;
  bool operator==(const PrepareCalculation&) const = default;
};
const util::json::Record<PrepareCalculation>& json_record(util::json::Tag<PrepareCalculation>);

struct ReviewConfiguration {
  std::uint64_t expected_revision = 0;
  bool operator==(const ReviewConfiguration&) const = default;
};
const util::json::Record<ReviewConfiguration>& json_record(util::json::Tag<ReviewConfiguration>);

struct ReviewGoLive {
  std::uint64_t expected_revision = 0;
  bool operator==(const ReviewGoLive&) const = default;
};
const util::json::Record<ReviewGoLive>& json_record(util::json::Tag<ReviewGoLive>);

struct GoLive {
  std::uint64_t expected_revision = 0;
  // Only the token is sent back, not the settings that were looked at; those are kept in the
  // GoLiveReview that holds the matching token.
  std::string review_token;
  bool operator==(const GoLive&) const = default;
};
const util::json::Record<GoLive>& json_record(util::json::Tag<GoLive>);

struct Resume {
  std::uint64_t expected_revision = 0;
  bool operator==(const Resume&) const = default;
};
const util::json::Record<Resume>& json_record(util::json::Tag<Resume>);

using Input = std::variant<
    Snapshot,
    Reset,
    StageSubscription,
    ApplySubscription,
    DisableSubscription,
    ArchiveSubscription,
    DescribeSubscription,
    ChooseSubscription,
    ApproveRequest,
    StageQuote,
    ReviewQuote,
    ApproveQuote,
    Decline,
    Withdraw,
    ValidatePolicy,
    StagePolicy,
    ApplyPolicy,
    DescribePolicy,
    SetRecalibrationBounds,
    StageSettings,
    DiscardSettings,
    DiscardSubscriptionDraft,
    ApplySettings,
    SetGlobalMode,
    SetSubscriptionOverride,
    SetLimits,
    SetConcurrency,
    SetCalculationBudget,
    PrepareCalculation,
    ReviewConfiguration,
    ReviewGoLive,
    GoLive,
    Resume>;

// The action's name as the page writes it ("snapshot", "reset", …).
std::string_view action_name(const Input& input);
// The revision the action was based on; none for snapshot.
std::optional<std::uint64_t> expected_revision(const Input& input);

// Maps the "action" text to an alternative of the variant and back, handing the remaining members
// to that alternative's record.
const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>);

// The account sits beside the action and not inside it, so to_text and to_value, which take an
// Input, never include it. A default-built Request has an empty account and a Snapshot, the first
// alternative.
struct Request {
  std::string account_id;
  Input input;

  bool operator==(const Request&) const = default;
};
const util::json::Record<Request>& json_record(util::json::Tag<Request>);

// Reads the value of "make_action"'s "request" argument. The failure is the reader's message
// alone ("missing field `expectedRevision`", …), which the command frames for the page.
util::Result<Request> read_request(const nlohmann::json& value);

// The action written as compact text (members in written order) and as an in-memory value (keys
// in byte order).
std::string to_text(const Input& input);
// Dumping this value need not give the same text as to_text. For ApplySettings, to_text writes
// action, expectedRevision, draftVersion, whereas the dumped value has action, draftVersion,
// expectedRevision. Anything that compares or hashes bytes must keep to one of the two.
nlohmann::json to_value(const Input& input);

}  // namespace lane_b::make::types
