/*
 * Describes the JSON form of each Make action and converts whole requests in both directions. A
 * request pairs an account id with an input, a variant whose "action" member names the
 * alternative; that alternative's own record then covers the remaining members. The list of action
 * names is tied to the variant by position, and both the JSON form and action_name rely on it. The
 * records settle which members must be present, while comparing revisions, versions and tokens
 * with the current state is left to whoever handles the decoded request.
 */
#include "lane_b/make/types/request.hpp"

#include <type_traits>

#include "util/json/json.hpp"

namespace lane_b::make::types {

using util::json::Record;
using util::json::Tag;

// Has no members at all. It is the one action without an expected revision, so expected_revision()
// returns nothing for it.
const Record<Snapshot>& json_record(Tag<Snapshot>) {
  static const auto record = Record<Snapshot>("Snapshot");
  return record;
}

// The revision is the configuration state the sender was looking at. Requiring it in each action
// that has one means a request that omits it fails to decode instead of passing as current.
const Record<Reset>& json_record(Tag<Reset>) {
  static const auto record = Record<Reset>("Reset")
      .required("expectedRevision", &Reset::expected_revision);
  return record;
}

// The id may be absent while the draft may not, so a handler has to deal with both a named and an
// unnamed subscription.
const Record<StageSubscription>& json_record(Tag<StageSubscription>) {
  static const auto record = Record<StageSubscription>("StageSubscription")
      .required("expectedRevision", &StageSubscription::expected_revision)
      .optional("id", &StageSubscription::id)
      .required("draft", &StageSubscription::draft);
  return record;
}

// Carries two separate numbers: the revision of the whole configuration and the version of the one
// draft being applied. Decoding requires both but does not relate them to each other.
const Record<ApplySubscription>& json_record(Tag<ApplySubscription>) {
  static const auto record = Record<ApplySubscription>("ApplySubscription")
      .required("expectedRevision", &ApplySubscription::expected_revision)
      .required("draftVersion", &ApplySubscription::draft_version)
      .required("id", &ApplySubscription::id);
  return record;
}

// Names the version of the subscription itself, where applying names the version of a draft.
const Record<DisableSubscription>& json_record(Tag<DisableSubscription>) {
  static const auto record = Record<DisableSubscription>("DisableSubscription")
      .required("expectedRevision", &DisableSubscription::expected_revision)
      .required("subscriptionVersion", &DisableSubscription::subscription_version)
      .required("id", &DisableSubscription::id);
  return record;
}

const Record<ArchiveSubscription>& json_record(Tag<ArchiveSubscription>) {
  static const auto record = Record<ArchiveSubscription>("ArchiveSubscription")
      .required("expectedRevision", &ArchiveSubscription::expected_revision)
      .required("id", &ArchiveSubscription::id);
  return record;
}

// As in staging, the id may be absent; the text may not.
const Record<DescribeSubscription>& json_record(Tag<DescribeSubscription>) {
  static const auto record = Record<DescribeSubscription>("DescribeSubscription")
      .required("expectedRevision", &DescribeSubscription::expected_revision)
      .optional("id", &DescribeSubscription::id)
      .required("text", &DescribeSubscription::text);
  return record;
}

// Both ids are needed because an RFQ can match several subscriptions, and this action settles
// which one is meant.
const Record<ChooseSubscription>& json_record(Tag<ChooseSubscription>) {
  static const auto record = Record<ChooseSubscription>("ChooseSubscription")
      .required("expectedRevision", &ChooseSubscription::expected_revision)
      .required("rfqId", &ChooseSubscription::rfq_id)
      .required("subscriptionId", &ChooseSubscription::subscription_id);
  return record;
}

// The token is the digest that request_token() computes from the choice, revision, matches, mode
// and offer. Sending it back lets an approval be matched with exactly what was shown.
const Record<ApproveRequest>& json_record(Tag<ApproveRequest>) {
  static const auto record = Record<ApproveRequest>("ApproveRequest")
      .required("expectedRevision", &ApproveRequest::expected_revision)
      .required("requestToken", &ApproveRequest::request_token)
      .required("rfqId", &ApproveRequest::rfq_id);
  return record;
}

// Has the same members as ApproveRequest, so only the action name tells the two apart. They are
// listed in a different order, which affects how they are written.
const Record<StageQuote>& json_record(Tag<StageQuote>) {
  static const auto record = Record<StageQuote>("StageQuote")
      .required("expectedRevision", &StageQuote::expected_revision)
      .required("rfqId", &StageQuote::rfq_id)
      .required("requestToken", &StageQuote::request_token);
  return record;
}

// Points at one draft by its revision, so a review request can be told apart from one meant for a
// later draft of the same RFQ.
const Record<ReviewQuote>& json_record(Tag<ReviewQuote>) {
  static const auto record = Record<ReviewQuote>("ReviewQuote")
      .required("expectedRevision", &ReviewQuote::expected_revision)
      .required("rfqId", &ReviewQuote::rfq_id)
      .required("draftRevision", &ReviewQuote::draft_revision);
  return record;
}

// Takes the token of a review and not a draft revision, because the review already binds the
// draft, the request token and the configuration revision.
const Record<ApproveQuote>& json_record(Tag<ApproveQuote>) {
  static const auto record = Record<ApproveQuote>("ApproveQuote")
      .required("expectedRevision", &ApproveQuote::expected_revision)
      .required("rfqId", &ApproveQuote::rfq_id)
      .required("reviewToken", &ApproveQuote::review_token);
  return record;
}

// Needs no token or version: declining refers to the RFQ as a whole, not to particular terms.
const Record<Decline>& json_record(Tag<Decline>) {
  static const auto record = Record<Decline>("Decline")
      .required("expectedRevision", &Decline::expected_revision)
      .required("rfqId", &Decline::rfq_id);
  return record;
}

// The quote version tells a withdrawal of one published quote from one aimed at a later version
// under the same RFQ.
const Record<Withdraw>& json_record(Tag<Withdraw>) {
  static const auto record = Record<Withdraw>("Withdraw")
      .required("expectedRevision", &Withdraw::expected_revision)
      .required("rfqId", &Withdraw::rfq_id)
      .required("quoteVersion", &Withdraw::quote_version);
  return record;
}

// StagePolicy and SetRecalibrationBounds have this same shape, so a mistaken action name among the
// three would still decode without an error.
const Record<ValidatePolicy>& json_record(Tag<ValidatePolicy>) {
  static const auto record = Record<ValidatePolicy>("ValidatePolicy")
      .required("expectedRevision", &ValidatePolicy::expected_revision)
      .required("json", &ValidatePolicy::json);
  return record;
}

const Record<StagePolicy>& json_record(Tag<StagePolicy>) {
  static const auto record = Record<StagePolicy>("StagePolicy")
      .required("expectedRevision", &StagePolicy::expected_revision)
      .required("json", &StagePolicy::json);
  return record;
}

const Record<ApplyPolicy>& json_record(Tag<ApplyPolicy>) {
  static const auto record = Record<ApplyPolicy>("ApplyPolicy")
      .required("expectedRevision", &ApplyPolicy::expected_revision)
      .required("draftVersion", &ApplyPolicy::draft_version);
  return record;
}

const Record<DescribePolicy>& json_record(Tag<DescribePolicy>) {
  static const auto record = Record<DescribePolicy>("DescribePolicy")
      .required("expectedRevision", &DescribePolicy::expected_revision)
      .required("text", &DescribePolicy::text);
  return record;
}

const Record<SetRecalibrationBounds>& json_record(Tag<SetRecalibrationBounds>) {
  static const auto record = Record<SetRecalibrationBounds>("SetRecalibrationBounds")
      .required("expectedRevision", &SetRecalibrationBounds::expected_revision)
      .required("json", &SetRecalibrationBounds::json);
  return record;
}

const Record<StageSettings>& json_record(Tag<StageSettings>) {
  static const auto record = Record<StageSettings>("StageSettings")
      .required("expectedRevision", &StageSettings::expected_revision)
      .required("settings", &StageSettings::settings);
  return record;
}

// Shares its members with ApplySettings and ApplyPolicy. The draft version keeps a discard from
// being taken as aimed at a newer draft.
const Record<DiscardSettings>& json_record(Tag<DiscardSettings>) {
  static const auto record = Record<DiscardSettings>("DiscardSettings")
      .required("expectedRevision", &DiscardSettings::expected_revision)
      .required("draftVersion", &DiscardSettings::draft_version);
  return record;
}

// Has the same three members as ApplySubscription, with the opposite effect on the draft, so the
// action name alone separates them.
const Record<DiscardSubscriptionDraft>& json_record(Tag<DiscardSubscriptionDraft>) {
  static const auto record = Record<DiscardSubscriptionDraft>("DiscardSubscriptionDraft")
      .required("expectedRevision", &DiscardSubscriptionDraft::expected_revision)
      .required("id", &DiscardSubscriptionDraft::id)
      .required("draftVersion", &DiscardSubscriptionDraft::draft_version);
  return record;
}

const Record<ApplySettings>& json_record(Tag<ApplySettings>) {
  static const auto record = Record<ApplySettings>("ApplySettings")
      .required("expectedRevision", &ApplySettings::expected_revision)
      .required("draftVersion", &ApplySettings::draft_version);
  return record;
}

const Record<SetGlobalMode>& json_record(Tag<SetGlobalMode>) {
  static const auto record = Record<SetGlobalMode>("SetGlobalMode")
      .required("expectedRevision", &SetGlobalMode::expected_revision)
      .required("mode", &SetGlobalMode::mode);
  return record;
}

// The mode may be absent here, unlike in SetGlobalMode, so a handler must treat an empty mode as a
// valid request.
const Record<SetSubscriptionOverride>& json_record(Tag<SetSubscriptionOverride>) {
  static const auto record = Record<SetSubscriptionOverride>("SetSubscriptionOverride")
      .required("expectedRevision", &SetSubscriptionOverride::expected_revision)
      .required("id", &SetSubscriptionOverride::id)
      .optional("mode", &SetSubscriptionOverride::mode);
  return record;
}

const Record<SetLimits>& json_record(Tag<SetLimits>) {
  static const auto record = Record<SetLimits>("SetLimits")
      .required("expectedRevision", &SetLimits::expected_revision)
      .required("limits", &SetLimits::limits);
  return record;
}

// Names the Usize codec explicitly, so this count is not read and written by whatever codec its
// C++ type would select by default.
const Record<SetConcurrency>& json_record(Tag<SetConcurrency>) {
  static const auto record = Record<SetConcurrency>("SetConcurrency")
      .required("expectedRevision", &SetConcurrency::expected_revision)
      .required<util::json::Usize>("capacity", &SetConcurrency::capacity);
  return record;
}

const Record<SetCalculationBudget>& json_record(Tag<SetCalculationBudget>) {
  static const auto record = Record<SetCalculationBudget>("SetCalculationBudget")
      .required("expectedRevision", &SetCalculationBudget::expected_revision)
      .required("memoryMb", &SetCalculationBudget::memory_mb);
  return record;
}

const Record<PrepareCalculation>& json_record(Tag<PrepareCalculation>) {
  static const auto record = Record<PrepareCalculation>("PrepareCalculation")
      .required("expectedRevision", &PrepareCalculation::expected_revision);
  return record;
}

const Record<ReviewConfiguration>& json_record(Tag<ReviewConfiguration>) {
  static const auto record = Record<ReviewConfiguration>("ReviewConfiguration")
      .required("expectedRevision", &ReviewConfiguration::expected_revision);
  return record;
}

const Record<ReviewGoLive>& json_record(Tag<ReviewGoLive>) {
  static const auto record = Record<ReviewGoLive>("ReviewGoLive")
      .required("expectedRevision", &ReviewGoLive::expected_revision);
  return record;
}

// Requires a review token, which ReviewGoLive does not carry: going live refers back to a review,
// while asking for one needs only the revision.
const Record<GoLive>& json_record(Tag<GoLive>) {
  static const auto record = Record<GoLive>("GoLive")
      .required("expectedRevision", &GoLive::expected_revision)
      .required("reviewToken", &GoLive::review_token);
  return record;
}

const Record<Resume>& json_record(Tag<Resume>) {
  static const auto record = Record<Resume>("Resume")
      .required("expectedRevision", &Resume::expected_revision);
  return record;
}

namespace {
// The order must match the alternatives of Input exactly, since the position is the only link:
// index 0 is "snapshot" and index 2 is "stageSubscription". Swapping two names whose records have
// the same members, such as "applySettings" and "discardSettings", would compile and decode, but
// into the wrong action. A new action needs its name at the same position as its type.
constexpr std::string_view kActionNames[] = {
      "snapshot",
      "reset",
      "stageSubscription",
      "applySubscription",
      "disableSubscription",
      "archiveSubscription",
      "describeSubscription",
      "chooseSubscription",
      "approveRequest",
      "stageQuote",
      "reviewQuote",
      "approveQuote",
      "decline",
      "withdraw",
      "validatePolicy",
      "stagePolicy",
      "applyPolicy",
      "describePolicy",
      "setRecalibrationBounds",
      "stageSettings",
      "discardSettings",
      "discardSubscriptionDraft",
      "applySettings",
      "setGlobalMode",
      "setSubscriptionOverride",
      "setLimits",
      "setConcurrency",
      "setCalculationBudget",
      "prepareCalculation",
      "reviewConfiguration",
      "reviewGoLive",
      "goLive",
      "resume"};
}  // namespace

// The names live in a constant array with static storage, so the variant may refer to them for the
// life of the program.
const util::json::TaggedVariant<Input>& json_variant(Tag<Input>) {
  static const auto variant =
      util::json::TaggedVariant<Input>("Input", "action", kActionNames).array_form();
  return variant;
}

// The account id sits beside the input and not inside each action, so it is required once for all
// of them, including the snapshot.
const Record<Request>& json_record(Tag<Request>) {
  static const auto record = Record<Request>("Request")
                                 .required("accountId", &Request::account_id)
                                 .required("input", &Request::input)
                                 .array_form();
  return record;
}

// Indexes the same list that the JSON form uses, so the two cannot disagree. The input must hold
// an alternative: a variant left valueless by an exception has no usable index. The returned view
// stays valid for the life of the program.
std::string_view action_name(const Input& input) { return kActionNames[input.index()]; }

// Lets a caller fetch the revision without knowing which action it holds. An empty result means
// that the action has no such member, not that the revision is zero.
std::optional<std::uint64_t> expected_revision(const Input& input) {
  return std::visit(
      [](const auto& alternative) -> std::optional<std::uint64_t> {
        // Decided at compile time for each alternative by whether the member exists. An action
        // that spelled its revision differently would still compile and would quietly fall into
        // the empty branch, so the member name must stay the same across actions.
        if constexpr (requires { alternative.expected_revision; }) {
          return alternative.expected_revision;
        } else {
          return std::nullopt;
        }
      },
      input);
}

// Decodes an already parsed JSON value. On failure only the message of the detailed error is
// passed on, and no partly filled request comes out.
util::Result<Request> read_request(const nlohmann::json& value) {
  auto read = util::json::decode_detailed<Request>(value);
  if (!read) return util::fail(std::move(read.error().message));
  return std::move(*read);
}

// Text and value share the one variant description, so they carry the same members. Their order
// can differ, because an nlohmann::json object keeps its keys sorted; text that will be hashed or
// compared should consistently come from the same route.
std::string to_text(const Input& input) { return util::json::to_text(input); }

nlohmann::json to_value(const Input& input) { return util::json::to_value(input); }

}  // namespace lane_b::make::types
