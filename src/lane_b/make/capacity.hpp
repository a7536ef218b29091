#pragma once

// The live-quote slots of the Make lane. A request counts as soon as work for it has started
// (pricing, a draft, a still-matching request approval, a claimed slot, a running job) or while
// its quote is live, so pricing never runs for more requests than could be published.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lane_b/make/capacity_sync.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/types/inbox.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace lane_b::make::runtime {
struct State;
}

namespace lane_b::make::capacity {

// The live-quote ceiling whatever the limits or the exchange say.
inline constexpr std::uint64_t kMaxLiveQuotes = 100;

// Whether the item's quote is "live" or "unknown" and either accepted-pending or strictly before
// both its validity end and the request window's end at server time `now`.
bool holds_live_quote(const types::InboxItem& item, std::int64_t now);

// The RFQ ids occupying a slot; with a runtime state, still-matching request approvals count and
// every running job and claimed slot is added.
std::set<std::string> occupants(const std::vector<types::InboxItem>& items,
                                std::uint64_t configuration_revision, std::int64_t now,
                                const runtime::State* runtime);
std::set<std::string> occupants(const types::Inbox& inbox, std::uint64_t configuration_revision,
                                std::int64_t now, const runtime::State* runtime);

// Slots in use once the exchange's own count is known: max(exchange-confirmed local quotes still
// valid, the exchange's live count) plus the occupants the exchange cannot see yet. Without a
// reading, the number of occupants.
std::uint64_t used_count(const std::vector<types::InboxItem>& items,
                         const std::set<std::string>& occupants, std::int64_t now,
                         const std::optional<capacity_sync::Reading>& reading,
                         const std::map<std::string, std::string>& published);
std::uint64_t used_count(const types::Inbox& inbox, const std::set<std::string>& occupants,
                         std::int64_t now, const std::optional<capacity_sync::Reading>& reading,
                         const std::map<std::string, std::string>& published);

// The capacity shown from the store and the facts alone ("localOnly").
types::QuoteCapacity snapshot(const types::Inbox& inbox, const types::MakeLimits& limits,
                              const Facts& facts);

}  // namespace lane_b::make::capacity
