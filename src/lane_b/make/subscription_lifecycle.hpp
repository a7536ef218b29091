#pragma once

// The life of a subscription record as pure transitions over the subscription records of the Make
// store: each action checks in a fixed order, and either refuses with a Make error and changes
// nothing, or changes the records and says what the caller must still do (record an exchange
// operation, drop unsent ones) and which notice to show. Saving the store, drawing revisions from
// its counter and publishing to the exchange stay with the caller.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/custom/capabilities.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lane_b/make/types/subscription.hpp"

namespace lane_b::make::subscriptions {

inline constexpr std::size_t kMaxRecords = 50;
inline constexpr std::uint64_t kMaxConfigurationRevision = (1ULL << 53) - 1;

// The part of the Make store that the subscription actions change.
struct Book {
  std::map<std::string, types::SubscriptionView> records;  // by id, ascending
  std::uint64_t configuration_revision = 0;
  std::optional<std::uint64_t> reviewed_configuration;
  // The stored exchange operations, as far as these actions look at them.
  std::vector<types::OperationView> operations;

  bool operator==(const Book&) const = default;
};

// What the actions need to know of the exchange and the applied settings.
struct Facts {
  std::vector<std::string> catalog;  // symbols the exchange offers for custom quotes
  bool activation_available = false;
  std::optional<exchange::custom::Capabilities> capabilities;
  std::vector<std::string> applied_assets;  // the applied settings' allowed assets
};

// The store's revision counter: the next number, or its failure.
using NextRevision = std::function<std::expected<std::uint64_t, types::MakeError>()>;

// What an accepted action leaves to its caller.
struct Change {
  // An exchange operation to add to the store's operations for this subscription.
  std::optional<types::OperationKind> operation;
  std::string subscription_id;
  std::uint64_t reviewed_version = 0;
  // The notice of the reply, when the action has one.
  std::optional<std::string> notice;
};

using Outcome = std::expected<Change, types::MakeError>;

// Stages a draft into the record `id`, or into a new record under `new_id` when no id is given.
Outcome stage(Book& book, const std::optional<std::string>& id, types::SubscriptionDraft draft,
              const Facts& facts, const NextRevision& next_revision, std::string_view new_id);
Outcome apply(Book& book, std::string_view id, std::uint64_t draft_version, const Facts& facts);
Outcome disable(Book& book, std::string_view id, std::uint64_t subscription_version);
Outcome archive(Book& book, std::string_view id);
Outcome discard_draft(Book& book, std::string_view id, std::uint64_t draft_version);
Outcome set_override(Book& book, std::string_view id, std::optional<types::HandlingMode> mode,
                     const NextRevision& next_revision);

inline constexpr std::string_view kStagedNotice =
    "Subscription draft saved locally. Review its filters before applying.";
inline constexpr std::string_view kReviewedNotice = "Subscription reviewed locally.";
inline constexpr std::string_view kReviewedInactiveNotice =
    "Subscription reviewed locally. Exchange activation is not available yet.";
inline constexpr std::string_view kDisabledNotice =
    "Disabled locally. This did not send a server disable or withdraw any quote.";

}  // namespace lane_b::make::subscriptions
