#pragma once

// The complete state of the Make lane as the page sees it: the reply of every Make action, the
// payload of "make-snapshot" and the `make` of the asset-settings view. A value, built afresh each
// time, written once as compact JSON and dropped; the same state always gives the same bytes,
// because the snapshot loop pushes it only when the digest of its text changes.
//
// JSON: members in declaration order, nothing ever left out (absent optionals as null, empty lists
// as []), dollar amounts as six-decimal strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/detection/detected_cli.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/asset_context.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::make::types {

enum class SyncStatus { synced = 0, notSynced, unconfirmed, credentialChanged, localOnly, unavailable };
const util::json::Enum<SyncStatus>& json_enum(util::json::Tag<SyncStatus>);

struct QuoteCapacity {
  std::optional<std::uint64_t> pending_limit;
  std::optional<std::uint64_t> server_limit;
  std::optional<std::uint64_t> server_live;
  SyncStatus sync_status = SyncStatus::localOnly;
  std::uint64_t used = 0;
  std::uint64_t limit = 10;
  std::optional<std::uint64_t> server_cap;
  std::uint64_t waiting = 0;

  bool operator==(const QuoteCapacity&) const = default;

  // The smallest of the local cap, the capability cap, the exchange's cap, a pending cap and 100;
  // an absent value counts as 100.
  static std::uint64_t effective_limit(std::uint64_t max_live_quotes,
                                       std::optional<std::uint64_t> server_cap,
                                       std::optional<std::uint64_t> server_limit,
                                       std::optional<std::uint64_t> pending_limit);
};
const util::json::Record<QuoteCapacity>& json_record(util::json::Tag<QuoteCapacity>);

// A fresh, authoritative read of the account's custom risk, as the exposure view needs it.
struct RiskRead {
  std::int64_t as_of = 0;  // server time of the read
  std::uint64_t available_balance_micros = 0;
  std::uint64_t locked_balance_micros = 0;
  std::uint64_t live_quote_reservations_micros = 0;
  std::uint64_t open_position_collateral_micros = 0;
};

struct ExposureView {
  bool available = false;
  std::optional<std::int64_t> as_of;
  std::optional<Usd> total_balance_usd;
  std::optional<Usd> live_quote_reservations_usd;
  std::optional<Usd> open_position_collateral_usd;
  Usd local_reserved_usd;
  std::optional<Usd> aggregate_exposure_usd;
  std::optional<Usd> per_rfq_limit_usd;
  std::optional<Usd> aggregate_limit_usd;
  std::string reason;

  bool operator==(const ExposureView&) const = default;

  // The figures of a fresh read under the given basis points. Without a read, or when a sum leaves
  // the unsigned 64-bit range, nothing is available; a derived figure (the total, the aggregate
  // exposure and the two limits) above 2^63 - 1 micro-USD is written as null.
  static ExposureView from_read(const std::optional<RiskRead>& read, std::uint16_t per_rfq_bps,
                                std::uint16_t aggregate_bps);
};
const util::json::Record<ExposureView>& json_record(util::json::Tag<ExposureView>);

inline constexpr std::string_view kExposureAvailable =
    "Authoritative account risk at the displayed server time; every admission reads again.";
inline constexpr std::string_view kExposureUnavailable =
    "Reconcile fresh maker exposure before Go live.";

struct Features {
  bool subscription_review = true;
  bool subscription_describe = true;
  bool subscription_transport = false;
  bool policy = true;
  bool pricing = false;
  bool publication = false;
  bool recovery = false;

  bool operator==(const Features&) const = default;
};
const util::json::Record<Features>& json_record(util::json::Tag<Features>);

struct ChecklistItem {
  std::string id;
  std::string label;
  bool ready = false;
  bool blocking = true;
  std::string detail;

  bool operator==(const ChecklistItem&) const = default;
};
const util::json::Record<ChecklistItem>& json_record(util::json::Tag<ChecklistItem>);

// What the go-live checklist is built from.
struct ChecklistFacts {
  bool activation_available = false;  // capabilities known and allow subscriptions and quotes
  bool connected = false;             // connection state "connected" or "stopped"
  bool limits_chosen = false;
  std::size_t allowed_assets = 0;
  std::span<const SubscriptionView> subscriptions;
  bool policy_ready = false;   // an active policy with a context for the allowed catalog assets
  bool ai_ready = false;       // a certified signed-in agent program and a ready engine
  bool configuration_reviewed = false;
  bool gate_ready = false;     // the publication gate is ready or enabled
  bool fresh_risk_read = false;
  bool corrupt_store = false;
};

struct Readiness {
  bool can_go_live = false;
  std::vector<ChecklistItem> checks;
  std::vector<std::string> blockers;

  bool operator==(const Readiness&) const = default;

  // The stored-state checklist: never ready to go live; the corrupt-store sentence ends the
  // blockers when the store was unreadable.
  static Readiness base(const ChecklistFacts& facts);
  // The checklist of a snapshot about to leave the lane: "subscriptions" and "activation" from the
  // runtime state, blockers from the checks alone, go-live when "activation" is ready, nothing
  // blocks and the store is sound.
  static Readiness refreshed(const ChecklistFacts& facts);
};
const util::json::Record<Readiness>& json_record(util::json::Tag<Readiness>);

struct PoolView {
  std::uint64_t configured_capacity = 0;
  std::uint64_t effective_capacity = 0;
  std::uint64_t active = 0;

  bool operator==(const PoolView&) const = default;
};
const util::json::Record<PoolView>& json_record(util::json::Tag<PoolView>);

inline constexpr std::string_view kCalculationNotice = "Memory is monitored, not a hard limit";

struct CalculationView {
  std::uint64_t memory_mb = 512;
  std::uint64_t minimum_mb = 32;
  std::uint64_t maximum_mb = 2048;
  std::string notice{kCalculationNotice};
  bool sandbox_ready = false;
  std::string check_status = "notChecked";
  std::optional<std::string> check_reason;

  bool operator==(const CalculationView&) const = default;
};
const util::json::Record<CalculationView>& json_record(util::json::Tag<CalculationView>);

inline constexpr std::string_view kCliUnavailable =
    "RFQ AI needs a certified signed-in CLI and the calculation self-check";

struct CliAvailability {
  agent::detection::CliKind kind = agent::detection::CliKind::claude;
  bool enabled = false;
  std::optional<std::string> reason;

  bool operator==(const CliAvailability&) const = default;
};
const util::json::Record<CliAvailability>& json_record(util::json::Tag<CliAvailability>);

// Exactly two entries, "claude" then "codex": a kind is enabled when the calculation engine is
// certified and one detected program of that kind is installed, signed in and certified.
std::vector<CliAvailability> cli_availability(std::span<const agent::detection::DetectedCli> detected,
                                              bool engine_certified);

enum class ReconciliationStatus { unavailable = 0, pending, complete, failed };
const util::json::Enum<ReconciliationStatus>& json_enum(util::json::Tag<ReconciliationStatus>);

struct ReconciliationView {
  ReconciliationStatus status = ReconciliationStatus::unavailable;
  bool explicit_resume_required = true;

  bool operator==(const ReconciliationView&) const = default;
};
const util::json::Record<ReconciliationView>& json_record(util::json::Tag<ReconciliationView>);

struct MakeAsset {
  exchange::custom::AssetContext context;
  std::optional<std::string> tick_size;

  bool operator==(const MakeAsset&) const = default;
};
const util::json::Record<MakeAsset>& json_record(util::json::Tag<MakeAsset>);

struct PolicyRevision {
  std::uint64_t version = 0;
  std::string json;

  bool operator==(const PolicyRevision&) const = default;
};
const util::json::Record<PolicyRevision>& json_record(util::json::Tag<PolicyRevision>);

struct PolicyView {
  bool available = true;
  std::optional<PolicyRevision> active;
  std::optional<PolicyRevision> draft;
  std::vector<std::string> validation_errors;
  std::vector<std::string> diff;
  std::optional<std::string> recalibration_bounds_json;

  bool operator==(const PolicyView&) const = default;
};
const util::json::Record<PolicyView>& json_record(util::json::Tag<PolicyView>);

enum class OperationKind {
  subscriptionUpsert = 0,
  subscriptionDisable,
  quoteSubmit,
  quoteUpdate,
  quoteWithdraw,
  withdrawAll,
};
const util::json::Enum<OperationKind>& json_enum(util::json::Tag<OperationKind>);

enum class OperationPhase { unsent = 0, inFlight, confirmed, unknown, failed };
const util::json::Enum<OperationPhase>& json_enum(util::json::Tag<OperationPhase>);

struct OperationView {
  std::string id;
  std::string client_idempotency_key;
  OperationKind kind = OperationKind::subscriptionUpsert;
  std::string resource_id;
  std::uint64_t reviewed_version = 0;
  OperationPhase phase = OperationPhase::unsent;

  bool operator==(const OperationView&) const = default;
};
const util::json::Record<OperationView>& json_record(util::json::Tag<OperationView>);

enum class Flavor { real = 0, mock, devFake };
const util::json::Enum<Flavor>& json_enum(util::json::Tag<Flavor>);

inline constexpr std::string_view kStopLatchedNotice =
    "STOP remains latched. Local draft edits do not Resume trading.";
// Set by the observation step while the exchange does not offer custom market making.
inline constexpr std::string_view kMarketUnavailableNotice =
    "Custom market making unavailable. Make is disarmed; existing quotes are not confirmed "
    "withdrawn until exchange sync succeeds. Explicit Resume is required when availability "
    "returns.";

struct MakeSnapshot {
  QuoteCapacity quote_capacity;
  std::optional<std::int64_t> server_as_of;
  std::optional<std::int64_t> server_now;
  ExposureView exposure;
  std::optional<SettingsDraft> settings_draft;
  std::optional<GoLiveReview> go_live_review;
  std::uint32_t contract_version = 1;
  std::string account_id;
  Flavor flavor = Flavor::real;
  std::uint64_t revision = 0;
  std::uint64_t configuration_revision = 0;
  Features features;
  Readiness readiness;
  std::vector<MakeAsset> assets;
  std::vector<SubscriptionView> subscriptions;
  std::vector<InboxItem> inbox;
  PolicyView policy;
  MakeSettings settings;
  std::vector<OperationView> operations;
  PoolView pool;
  CalculationView calculation;
  std::vector<CliAvailability> cli_availability;
  ReconciliationView reconciliation;
  bool paused = true;
  bool corrupt_store = false;
  std::optional<std::string> notice;

  bool operator==(const MakeSnapshot&) const = default;
};
const util::json::Record<MakeSnapshot>& json_record(util::json::Tag<MakeSnapshot>);

// The lane's current server time: the last server-time reading plus the time elapsed since, while
// that reading is at most 4 whole seconds old; otherwise the time derived from a fresh risk read,
// when there is one.
std::optional<std::int64_t> server_now(std::optional<std::int64_t> reading,
                                       std::int64_t elapsed_ms,
                                       std::optional<std::int64_t> from_risk_read);

}  // namespace lane_b::make::types
