/*
 * Computes the derived parts of the Make snapshot and describes the snapshot's types to the JSON
 * layer. Readiness is built from one checklist in two ways: base works from local facts and never
 * permits going live, while refreshed also counts the exchange's confirmed state. Exposure, quote
 * capacity, CLI availability and server time are each worked out from their arguments alone, with
 * no shared state. The records at the end nest, with MakeSnapshot at the top drawing in the others
 * through its members.
 */
#include "lane_b/make/types/snapshot.hpp"

#include <algorithm>
#include <limits>

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::types {

using util::json::Record;
using util::json::Tag;

namespace {

constexpr std::uint64_t kCapacityCeiling = 100;
// The largest signed 64-bit value, 9,223,372,036,854,775,807 micro-USD, or about 9.2 trillion USD.
// Larger sums are reported as none.
constexpr std::uint64_t kLedgerSafe = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Compared with whole seconds after truncation, so a reading counts as fresh up to 4,999 ms.
constexpr std::int64_t kClockFreshSeconds = 4;

// The comparison happens at 128 bits, before narrowing, so the cast below it cannot drop high
// bits.
std::optional<Usd> ledger_safe(unsigned __int128 micros) {
  if (micros > kLedgerSafe) return std::nullopt;
  return Usd::from_micros(static_cast<std::uint64_t>(micros));
}

// The cast selects the 128-bit overload; without it this function would call itself without end.
std::optional<Usd> ledger_safe(std::uint64_t micros) {
  return ledger_safe(static_cast<unsigned __int128>(micros));
}

// balance × bps / 10,000 with the fraction of a micro-USD dropped; the product needs 128 bits.
std::optional<Usd> basis_points_of(std::uint64_t balance, std::uint16_t bps) {
  // Widening must come before the multiplication, and the multiplication before the division. With
  // 1,234,567 micro-USD at 1,000 bps the product is 1,234,567,000 and the result 123,456; dividing
  // first would give 123,000. A 64-bit balance times a 16-bit rate always fits in 128 bits.
  return ledger_safe(static_cast<unsigned __int128>(balance) * bps / 10'000);
}

// Copies the texts into owned strings. Note the order of the two adjacent flags, ready and then
// blocking, which the compiler cannot tell apart.
ChecklistItem item(std::string_view id, std::string_view label, bool ready, bool blocking,
                   std::string_view detail) {
  return ChecklistItem{std::string(id), std::string(label), ready, blocking, std::string(detail)};
}

// Both conditions must hold for the same subscription; an empty list gives false.
bool any_enabled_and_reviewed(std::span<const SubscriptionView> subscriptions) {
  return std::any_of(subscriptions.begin(), subscriptions.end(), [](const SubscriptionView& s) {
    return s.desired_enabled && s.reviewed.has_value();
  });
}

// Stricter than the local check, since it asks for the exchange's confirmation. One enabled
// subscription and a different confirmed one do not add up to a match.
bool any_confirmed(std::span<const SubscriptionView> subscriptions) {
  return std::any_of(subscriptions.begin(), subscriptions.end(), [](const SubscriptionView& s) {
    return s.desired_enabled && !s.archived && s.remote_state == RemoteState::confirmed;
  });
}

// Produces the same seven items in the same order whatever the facts, changing only their ready
// flags and some texts. The order is relied on: Readiness::refreshed takes the last item to be the
// activation step, so new items must go before it.
std::vector<ChecklistItem> checklist(const ChecklistFacts& f, bool refreshed) {
  const bool activation = f.activation_available;
  std::vector<ChecklistItem> out;
  out.push_back(item("exchange", "Exchange access", activation && f.connected, true,
                     "Sign in and connect to an exchange that supports custom quotes."));
  // Having set the limits is not enough: with an empty asset list the item stays open.
  out.push_back(item("assets", "Choose assets and limits for Custom quotes",
                     f.limits_chosen && f.allowed_assets > 0, true,
                     "Quote sheets asset selections are not inherited."));
  // Before a refresh a local review is enough; after it the exchange must have confirmed a
  // subscription. The item can therefore turn from ready to not ready between the two forms.
  out.push_back(item("subscriptions", "Review subscriptions",
                     refreshed ? any_confirmed(f.subscriptions)
                               : any_enabled_and_reviewed(f.subscriptions),
                     true,
                     activation ? "Review subscriptions before enabling them."
                                : "Reviewed locally; exchange activation is not available yet."));
  out.push_back(item("policy", "Review pricing policy", f.policy_ready, true,
                     activation ? "Review a policy for the current allowed catalog assets."
                                : "Review a policy for the current allowed catalog assets. Quote "
                                  "publication is not available yet."));
  // The only item that does not block. Missing AI is shown to the user but adds no blocker and
  // does not prevent going live.
  out.push_back(item("ai", "RFQ AI availability", f.ai_ready, false,
                     "RFQ AI requires a certified signed-in CLI and the calculation sandbox "
                     "self-check. Publication still requires exchange sync and explicit Resume."));
  out.push_back(item("summary", "Review mode, limits and concurrency", f.configuration_reviewed,
                     true, "Review the exact configuration before Go live."));
  std::string_view activation_detail;
  // The refreshed case is tested first, so its text is used whatever activation_available says.
  if (refreshed) {
    activation_detail =
        "Check the account\u2019s exchange status, then explicitly Go live or Resume Make.";
  } else if (activation) {
    activation_detail = "Reconcile the account, then explicitly Go live or Resume Make.";
  } else {
    activation_detail = "Quote publication is not available yet.";
  }
  // Cannot be ready in the base form, because refreshed is false there. After a refresh it needs
  // both an open gate and a recent risk read.
  out.push_back(item("activation", "Reconcile and explicitly Resume",
                     refreshed && f.gate_ready && f.fresh_risk_read, true, activation_detail));
  return out;
}

// Collects the detail texts, not the ids, in checklist order. Rewording a detail above therefore
// also changes the blocker the user reads.
std::vector<std::string> blockers_of(const std::vector<ChecklistItem>& checks) {
  std::vector<std::string> out;
  for (const auto& check : checks) {
    if (check.blocking && !check.ready) out.push_back(check.detail);
  }
  return out;
}

}  // namespace

// The smallest of the known limits wins, and an absent one counts as 100, which leaves the result
// unchanged. With a setting of 10, a server cap of 50, no server limit and a pending limit of 5
// the result is 5; with a setting of 250 and nothing else it is 100. A present limit of 0 gives 0,
// unlike an absent one.
std::uint64_t QuoteCapacity::effective_limit(std::uint64_t max_live_quotes,
                                             std::optional<std::uint64_t> server_cap,
                                             std::optional<std::uint64_t> server_limit,
                                             std::optional<std::uint64_t> pending_limit) {
  return std::min({max_live_quotes, server_cap.value_or(kCapacityCeiling),
                   server_limit.value_or(kCapacityCeiling),
                   pending_limit.value_or(kCapacityCeiling), kCapacityCeiling});
}

// Limits are taken from the whole balance, available plus locked. With 60 USD available, 40 USD
// locked and rates of 1,000 and 5,000 bps, the per-RFQ limit is 10 USD and the aggregate limit 50
// USD. The local_reserved_usd member is not set here and keeps its initial value.
ExposureView ExposureView::from_read(const std::optional<RiskRead>& read,
                                     std::uint16_t per_rfq_bps, std::uint16_t aggregate_bps) {
  ExposureView out;
  // Set before any return, so each early exit already carries the matching reason and available
  // can stay at its initial value.
  out.reason = std::string(kExposureUnavailable);
  if (!read) return out;
  std::uint64_t balance = 0;
  std::uint64_t exposure = 0;
  // A sum that wraps past 64 bits would look like a small balance or exposure. Either overflow is
  // treated like a missing read, and no amounts are filled in.
  if (__builtin_add_overflow(read->available_balance_micros, read->locked_balance_micros,
                             &balance) ||
      __builtin_add_overflow(read->live_quote_reservations_micros,
                             read->open_position_collateral_micros, &exposure)) {
    return out;
  }
  out.available = true;
  out.as_of = read->as_of;
  // A sum can fit in 64 unsigned bits and still exceed the ledger bound. This amount is then none
  // while available remains true, so readers must test each amount as well as the flag.
  out.total_balance_usd = ledger_safe(balance);
  out.live_quote_reservations_usd = Usd::from_micros(read->live_quote_reservations_micros);
  out.open_position_collateral_usd = Usd::from_micros(read->open_position_collateral_micros);
  out.aggregate_exposure_usd = ledger_safe(exposure);
  out.per_rfq_limit_usd = basis_points_of(balance, per_rfq_bps);
  out.aggregate_limit_usd = basis_points_of(balance, aggregate_bps);
  out.reason = std::string(kExposureAvailable);
  return out;
}

// The activation item is never ready in this form, so there is always at least one blocker.
Readiness Readiness::base(const ChecklistFacts& facts) {
  Readiness out;
  out.checks = checklist(facts, false);
  out.blockers = blockers_of(out.checks);
  // A corrupt store is not a checklist item, so its sentence is appended after the blockers drawn
  // from the checks.
  if (facts.corrupt_store) out.blockers.emplace_back(sentence::kCorruptStore);
  out.can_go_live = false;
  return out;
}

Readiness Readiness::refreshed(const ChecklistFacts& facts) {
  Readiness out;
  out.checks = checklist(facts, true);
  out.blockers = blockers_of(out.checks);
  // The checklist is never empty, so back() is valid, and it is the activation item. Non-blocking
  // items do not count here, but a corrupt store does: it is tested apart because no check
  // represents it.
  out.can_go_live = out.checks.back().ready && out.blockers.empty() && !facts.corrupt_store;
  return out;
}

// Returns one entry for each of the two listed kinds, in that order, even when nothing was
// detected. Several detected entries of one kind are alternatives: a single usable one is enough.
std::vector<CliAvailability> cli_availability(
    std::span<const agent::detection::DetectedCli> detected, bool engine_certified) {
  using agent::detection::CliKind;
  std::vector<CliAvailability> out;
  for (const CliKind kind : {CliKind::claude, CliKind::codex}) {
    const bool usable = std::any_of(detected.begin(), detected.end(), [&](const auto& cli) {
      // All conditions must be met by the same detected entry; the profile is examined only once
      // the entry is found and signed in.
      return cli.kind == kind && cli.found && cli.signed_in && cli.certified_profile();
    });
    // Without a certified engine both kinds are disabled, however good the detected CLIs are. The
    // reason is present exactly when the entry is disabled.
    CliAvailability entry{kind, engine_certified && usable, std::nullopt};
    if (!entry.enabled) entry.reason = std::string(kCliUnavailable);
    out.push_back(std::move(entry));
  }
  return out;
}

// Carries a clock reading forward by the time passed since it was taken, in milliseconds. A
// reading of 1,000,000 after 4,999 ms gives 1,004,999, since 4,999 / 1000 truncates to 4; after
// 5,000 ms the risk read's time is returned instead, unadjusted and possibly none.
std::optional<std::int64_t> server_now(std::optional<std::int64_t> reading,
                                       std::int64_t elapsed_ms,
                                       std::optional<std::int64_t> from_risk_read) {
  // The sign needs its own test: -500 / 1000 truncates to 0 and would otherwise pass as fresh.
  if (reading && elapsed_ms >= 0 && elapsed_ms / 1000 <= kClockFreshSeconds) {
    return *reading + elapsed_ms;
  }
  return from_risk_read;
}

// These texts are the JSON form of each value, so changing one changes what the page receives. A
// new enumerator needs a row here to have a text.
const util::json::Enum<SyncStatus>& json_enum(Tag<SyncStatus>) {
  static const util::json::Enum<SyncStatus> table{
      {SyncStatus::synced, "synced"},
      {SyncStatus::notSynced, "notSynced"},
      {SyncStatus::unconfirmed, "unconfirmed"},
      {SyncStatus::credentialChanged, "credentialChanged"},
      {SyncStatus::localOnly, "localOnly"},
      {SyncStatus::unavailable, "unavailable"},
  };
  return table;
}

// Shares the text "unavailable" with SyncStatus, but each enum has its own table, so the two do
// not interfere.
const util::json::Enum<ReconciliationStatus>& json_enum(Tag<ReconciliationStatus>) {
  static const util::json::Enum<ReconciliationStatus> table{
      {ReconciliationStatus::unavailable, "unavailable"},
      {ReconciliationStatus::pending, "pending"},
      {ReconciliationStatus::complete, "complete"},
      {ReconciliationStatus::failed, "failed"},
  };
  return table;
}

const util::json::Enum<OperationKind>& json_enum(Tag<OperationKind>) {
  static const util::json::Enum<OperationKind> table{
      {OperationKind::subscriptionUpsert, "subscriptionUpsert"},
      {OperationKind::subscriptionDisable, "subscriptionDisable"},
      {OperationKind::quoteSubmit, "quoteSubmit"},
      {OperationKind::quoteUpdate, "quoteUpdate"},
      {OperationKind::quoteWithdraw, "quoteWithdraw"},
      {OperationKind::withdrawAll, "withdrawAll"},
  };
  return table;
}

// Keeps unknown apart from failed: an operation whose outcome is not known is not reported as one
// that did not happen.
const util::json::Enum<OperationPhase>& json_enum(Tag<OperationPhase>) {
  static const util::json::Enum<OperationPhase> table{
      {OperationPhase::unsent, "unsent"},       {OperationPhase::inFlight, "inFlight"},
      {OperationPhase::confirmed, "confirmed"}, {OperationPhase::unknown, "unknown"},
      {OperationPhase::failed, "failed"},
  };
  return table;
}

const util::json::Enum<Flavor>& json_enum(Tag<Flavor>) {
  static const util::json::Enum<Flavor> table{
      {Flavor::real, "real"}, {Flavor::mock, "mock"}, {Flavor::devFake, "devFake"}};
  return table;
}

const Record<QuoteCapacity>& json_record(Tag<QuoteCapacity>) {
  using C = QuoteCapacity;
  static const auto record = Record<C>("QuoteCapacity")
                                 .optional("pendingLimit", &C::pending_limit)
                                 .optional("serverLimit", &C::server_limit)
                                 .optional("serverLive", &C::server_live)
                                 .required("syncStatus", &C::sync_status)
                                 .required("used", &C::used)
                                 .required("limit", &C::limit)
                                 .optional("serverCap", &C::server_cap)
                                 .required("waiting", &C::waiting);
  return record;
}

// The optional members are exactly those that ExposureView::from_read leaves unset when there is
// no usable read. The flag, the reason and the local reservation are required and so exist in
// either case.
const Record<ExposureView>& json_record(Tag<ExposureView>) {
  using E = ExposureView;
  static const auto record =
      Record<E>("ExposureView")
          .required("available", &E::available)
          .optional("asOf", &E::as_of)
          .optional("totalBalanceUsd", &E::total_balance_usd)
          .optional("liveQuoteReservationsUsd", &E::live_quote_reservations_usd)
          .optional("openPositionCollateralUsd", &E::open_position_collateral_usd)
          .required("localReservedUsd", &E::local_reserved_usd)
          .optional("aggregateExposureUsd", &E::aggregate_exposure_usd)
          .optional("perRfqLimitUsd", &E::per_rfq_limit_usd)
          .optional("aggregateLimitUsd", &E::aggregate_limit_usd)
          .required("reason", &E::reason);
  return record;
}

const Record<Features>& json_record(Tag<Features>) {
  using F = Features;
  static const auto record = Record<F>("Features")
                                 .required("subscriptionReview", &F::subscription_review)
                                 .required("subscriptionDescribe", &F::subscription_describe)
                                 .required("subscriptionTransport", &F::subscription_transport)
                                 .required("policy", &F::policy)
                                 .required("pricing", &F::pricing)
                                 .required("publication", &F::publication)
                                 .required("recovery", &F::recovery);
  return record;
}

const Record<ChecklistItem>& json_record(Tag<ChecklistItem>) {
  using C = ChecklistItem;
  static const auto record = Record<C>("ChecklistItem")
                                 .required("id", &C::id)
                                 .required("label", &C::label)
                                 .required("ready", &C::ready)
                                 .required("blocking", &C::blocking)
                                 .required("detail", &C::detail);
  return record;
}

// Blockers repeat details already found in the checks, but the list is not redundant: in the base
// form it may also hold the corrupt-store sentence.
const Record<Readiness>& json_record(Tag<Readiness>) {
  static const auto record = Record<Readiness>("Readiness")
                                 .required("canGoLive", &Readiness::can_go_live)
                                 .required("checks", &Readiness::checks)
                                 .required("blockers", &Readiness::blockers);
  return record;
}

const Record<PoolView>& json_record(Tag<PoolView>) {
  static const auto record = Record<PoolView>("PoolView")
                                 .required("configuredCapacity", &PoolView::configured_capacity)
                                 .required("effectiveCapacity", &PoolView::effective_capacity)
                                 .required("active", &PoolView::active);
  return record;
}

const Record<CalculationView>& json_record(Tag<CalculationView>) {
  using C = CalculationView;
  static const auto record = Record<C>("CalculationView")
                                 .required("memoryMb", &C::memory_mb)
                                 .required("minimumMb", &C::minimum_mb)
                                 .required("maximumMb", &C::maximum_mb)
                                 .required("notice", &C::notice)
                                 .required("sandboxReady", &C::sandbox_ready)
                                 .required("checkStatus", &C::check_status)
                                 .optional("checkReason", &C::check_reason);
  return record;
}

// The reason is optional because cli_availability sets it for disabled entries only.
const Record<CliAvailability>& json_record(Tag<CliAvailability>) {
  static const auto record = Record<CliAvailability>("CliAvailability")
                                 .required("kind", &CliAvailability::kind)
                                 .required("enabled", &CliAvailability::enabled)
                                 .optional("reason", &CliAvailability::reason);
  return record;
}

const Record<ReconciliationView>& json_record(Tag<ReconciliationView>) {
  using R = ReconciliationView;
  static const auto record = Record<R>("ReconciliationView")
                                 .required("status", &R::status)
                                 .required("explicitResumeRequired", &R::explicit_resume_required);
  return record;
}

const Record<MakeAsset>& json_record(Tag<MakeAsset>) {
  static const auto record = Record<MakeAsset>("MakeAsset")
                                 .required("context", &MakeAsset::context)
                                 .optional("tickSize", &MakeAsset::tick_size);
  return record;
}

const Record<PolicyRevision>& json_record(Tag<PolicyRevision>) {
  static const auto record = Record<PolicyRevision>("PolicyRevision")
                                 .required("version", &PolicyRevision::version)
                                 .required("json", &PolicyRevision::json);
  return record;
}

const Record<PolicyView>& json_record(Tag<PolicyView>) {
  using P = PolicyView;
  static const auto record =
      Record<P>("PolicyView")
          .required("available", &P::available)
          .optional("active", &P::active)
          .optional("draft", &P::draft)
          .required("validationErrors", &P::validation_errors)
          .required("diff", &P::diff)
          .optional("recalibrationBoundsJson", &P::recalibration_bounds_json);
  return record;
}

// The one record among these snapshot types that also takes the positional array form. The order
// of its rows is thus part of the accepted input, and inserting a row in the middle would shift
// the meaning of later positions.
const Record<OperationView>& json_record(Tag<OperationView>) {
  using O = OperationView;
  static const auto record = Record<O>("OperationView")
                                 .required("id", &O::id)
                                 .required("clientIdempotencyKey", &O::client_idempotency_key)
                                 .required("kind", &O::kind)
                                 .required("resourceId", &O::resource_id)
                                 .required("reviewedVersion", &O::reviewed_version)
                                 .required("phase", &O::phase)
                                 .array_form();
  return record;
}

// Each nested type is handled by its own record, so a change to one of those also changes the
// snapshot. Server times, the settings draft, the go-live review and the notice may be none; the
// remaining members are required.
const Record<MakeSnapshot>& json_record(Tag<MakeSnapshot>) {
  using S = MakeSnapshot;
  static const auto record =
      Record<S>("MakeSnapshot")
          .required("quoteCapacity", &S::quote_capacity)
          .optional("serverAsOf", &S::server_as_of)
          .optional("serverNow", &S::server_now)
          .required("exposure", &S::exposure)
          .optional("settingsDraft", &S::settings_draft)
          .optional("goLiveReview", &S::go_live_review)
          .required("contractVersion", &S::contract_version)
          .required("accountId", &S::account_id)
          .required("flavor", &S::flavor)
          .required("revision", &S::revision)
          .required("configurationRevision", &S::configuration_revision)
          .required("features", &S::features)
          .required("readiness", &S::readiness)
          .required("assets", &S::assets)
          .required("subscriptions", &S::subscriptions)
          .required("inbox", &S::inbox)
          .required("policy", &S::policy)
          .required("settings", &S::settings)
          .required("operations", &S::operations)
          .required("pool", &S::pool)
          .required("calculation", &S::calculation)
          .required("cliAvailability", &S::cli_availability)
          .required("reconciliation", &S::reconciliation)
          .required("paused", &S::paused)
          .required("corruptStore", &S::corrupt_store)
          .optional("notice", &S::notice);
  return record;
}

}  // namespace lane_b::make::types
