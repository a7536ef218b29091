/*
 * Fixes the vocabulary of refusals: a closed set of codes, a set of ready sentences, and the value
 * that carries one of each. There are more sentences than codes, so the code tells the page how to
 * branch while the sentence tells the user which case arose. The constructor takes any pairing and
 * checks nothing, so whoever builds a refusal is responsible for choosing a sentence that fits its
 * code.
 */
#pragma once

// The one typed refusal of every Make action: a code the page branches on and a complete sentence
// for the user.

#include <string>
#include <string_view>

#include "util/json/fwd.hpp"

namespace lane_b::make::types {

// The numbers run from 0 to 11 in declaration order, but JSON carries the names from the table in
// error.cpp. Moving an enumerator therefore leaves the JSON text alone, while changing its name in
// that table does not.
enum class ErrorCode {
  signedOut = 0,
  accountChanged,
  staleRevision,
  corruptStore,
  storageUnavailable,
  invalidInput,
  notFound,
  capacity,
  conflictingOffer,
  liveQuoteLimit,
  choiceRequired,
  unavailable,
};

// Must stay in the namespace of ErrorCode: an unqualified call that passes Tag<ErrorCode> finds
// this overload through argument-dependent lookup on the tag's template argument.
const util::json::Enum<ErrorCode>& json_enum(util::json::Tag<ErrorCode>);

// The fixed sentences the lane pairs with the codes.
namespace sentence {
// Each constant views a string literal, which lives as long as the program, so passing the view
// around cannot leave it dangling. Being inline, it is one object across all sources that include
// this header.
inline constexpr std::string_view kSignIn = "Sign in to view Make settings.";
inline constexpr std::string_view kAccountChanged =
    "The account changed. Refresh Make before continuing.";
inline constexpr std::string_view kCredentialChanged =
    "The maker account or credential changed. Check exchange status before continuing.";
// The stale sentences differ in what the user was about to do: apply an action, continue, or
// describe a setup.
inline constexpr std::string_view kStaleAction = "Make changed. Refresh before applying this action.";
inline constexpr std::string_view kStaleContinue = "Make changed. Refresh before continuing.";
inline constexpr std::string_view kStaleDescribe = "Make changed. Refresh before describing setup.";
inline constexpr std::string_view kSettingsDraftChanged =
    "Settings draft changed. Review its exact revision.";
inline constexpr std::string_view kSettingsDraftDiscard =
    "Settings draft changed. Refresh before discarding it.";
inline constexpr std::string_view kPolicyDraftChanged =
    "Policy draft changed. Review its exact revision.";
inline constexpr std::string_view kSubscriptionChanged =
    "Subscription changed. Review its exact revision.";
inline constexpr std::string_view kSubscriptionDraftChanged =
    "Subscription draft changed. Review its exact revision.";
inline constexpr std::string_view kSubscriptionDraftDiscard =
    "Subscription draft changed. Refresh before discarding it.";
// Used by corrupt_store(). It offers Reset as the way out, whereas the asset settings sentence
// below offers none and says the files were left as they were.
inline constexpr std::string_view kCorruptStore =
    "Saved Make settings could not be read. Reset to start fresh.";
// The two literals join into one sentence; the space before the closing quote of the first is what
// keeps "files" and "are" apart.
inline constexpr std::string_view kCorruptAssetSettings =
    "Saved asset settings could not be read. Both quoting lanes remain blocked; original files "
    "are unchanged.";
// The second half is a statement of fact to the user, so the sentence fits a failure that comes
// before anything was sent to the exchange.
inline constexpr std::string_view kStorageUnavailable =
    "Make settings could not be saved. Nothing was sent to the exchange.";
inline constexpr std::string_view kInvalidInput = "Review the Make settings and try again.";
inline constexpr std::string_view kNotFound =
    "The local Make item no longer exists. Refresh and try again.";
inline constexpr std::string_view kSubscriptionLimit = "The local subscription limit is reached.";
inline constexpr std::string_view kInboxFull =
    "The local Inbox is full. No new request was admitted.";
inline constexpr std::string_view kJournalFull =
    "The operation journal is full. Check exchange status before continuing.";
inline constexpr std::string_view kActionRecordFull =
    "The saved action record is full. Check exchange status before continuing.";
// Also states a fact, that no pricing began, so the changed terms have to be noticed before
// pricing starts.
inline constexpr std::string_view kConflictingOffer =
    "The RFQ identity arrived with changed immutable terms; no pricing was started.";
inline constexpr std::string_view kLiveQuoteLimit = "Max live quotes reached; new requests wait.";
inline constexpr std::string_view kChoiceRequired =
    "Choose a matching reviewed subscription for this RFQ.";
inline constexpr std::string_view kUnavailable =
    "Make is unavailable. Check exchange access and reconciliation.";
inline constexpr std::string_view kUncertainBeforeReset =
    "An uncertain exchange action must be checked with the exchange before Reset.";
// The escape is a typographic apostrophe. In UTF-8 it takes three bytes, so the view's size is two
// more than its number of characters.
inline constexpr std::string_view kUncertainSubscription =
    "Check the uncertain subscription\u2019s exchange status before changing its desired state.";
inline constexpr std::string_view kPricingNeedsStatus =
    "Live request pricing needs current exchange status, server time and market data.";
inline constexpr std::string_view kQuoteApprovalUnavailable =
    "Quote approval is unavailable until the exact maker fee, collateral and fresh account "
    "exposure headroom can be reviewed.";
inline constexpr std::string_view kCapacityUnconfirmed =
    "Confirm the previous capacity update before syncing a different value.";
inline constexpr std::string_view kStatusChecksUnavailable =
    "Exchange status checks are unavailable. Make stays paused.";
inline constexpr std::string_view kQuotesMayBeLive =
    "Quotes may still be live: Retry withdraw. Exchange sync has not completed.";
inline constexpr std::string_view kSetupUnavailable =
    "Make setup unavailable. Select a certified signed-in CLI, or wait for the active run.";
inline constexpr std::string_view kSetupIncomplete = "Setup did not complete. Nothing was applied.";
}  // namespace sentence

// Owns its message: the constructor copies the view into a string, so a refusal may outlive the
// text it was built from.
struct MakeError {
  // A default-built refusal is invalidInput with an empty message. Without this initialiser the
  // code would be indeterminate in a plain default construction.
  ErrorCode code = ErrorCode::invalidInput;
  std::string message;

  MakeError() = default;
  MakeError(ErrorCode c, std::string_view m) : code(c), message(m) {}

  // Compares the message as well as the code, so two staleRevision refusals with different
  // sentences are not equal.
  bool operator==(const MakeError&) const = default;
};

// Written {"code": …, "message": …} in that order; never read back.
const util::json::Record<MakeError>& json_record(util::json::Tag<MakeError>);

// The refusal that most checks of the lane share: invalidInput with its one sentence.
MakeError invalid_input();
// Any failure to read or write one of the lane's files, and a file that cannot be parsed or fails
// its checks: storageUnavailable and corruptStore with their sentences.
MakeError storage_unavailable();
MakeError corrupt_store();

}  // namespace lane_b::make::types
