#pragma once

// "review_asset_settings": checks an edited copy of the account's asset settings against the
// current state, completes it from the current document, and works out what saving it would do:
// the sheet limits and Make settings it implies, the cap increases the user must confirm, the
// live sheet quotes it would pull, and whether each lane's authority changes. The review carries
// a fresh single-use token; a copy of it waits in the registry's one slot for the apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent/workflow/hard_limits.hpp"
#include "asset_settings/commands/binding.hpp"
#include "asset_settings/commands/view.hpp"
#include "asset_settings/saved.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace asset_settings::commands {

inline constexpr std::string_view kChangedBeforeReviewing =
    "Asset settings changed. Refresh before reviewing.";
inline constexpr std::string_view kMakeDraftStaged =
    "Finish or discard the existing Make settings draft before reviewing asset settings.";
inline constexpr std::string_view kRelisting =
    "A relisted asset must be explicitly enabled and reviewed while listed";
inline constexpr std::string_view kNoLongerListed = " is no longer listed. It cannot be newly enabled.";
inline constexpr std::string_view kNewMigrationException =
    "Review cannot create a new migration exception";
inline constexpr std::string_view kCouldNotCreateReview = "Could not create asset review";

inline constexpr std::string_view kSheetLane = "Quote sheets";
inline constexpr std::string_view kCustomLane = "Custom quotes";

// One cap increase the user must confirm. JSON {"asset", "lane", "was", "willBe"}.
struct Widening {
  std::string asset;
  std::string lane;     // kSheetLane or kCustomLane
  std::string was;      // the reference cap text
  std::string will_be;  // the draft's cap text

  bool operator==(const Widening&) const = default;
};

// JSON {"token", "accountId", "draft", "sheetLimits", "makeSettings", "configurationRevision",
// "widenings", "pullsSheetQuotes", "sheetChanged", "customChanged"}.
struct Review {
  std::string token;  // 64 lower-case hexadecimal characters
  std::string account_id;
  Saved draft;  // as completed; the document the apply saves
  agent::workflow::HardLimits sheet_limits;
  std::optional<lane_b::make::types::MakeSettings> make_settings;  // none: the current ones hold
  std::uint64_t configuration_revision = 0;
  std::vector<Widening> widenings;
  std::vector<std::string> pulls_sheet_quotes;
  bool sheet_changed = false;
  bool custom_changed = false;
};

// The review kept for the apply: the review, the binding and listing it was made under, when it
// was made, and the agent workflow's revision then.
struct Pending {
  Review review;
  Binding binding;
  std::vector<std::string> listed;
  util::async::Clock::time_point made_at;
  std::uint64_t workflow_revision = 0;
};

const util::json::Record<Widening>& json_record(util::json::Tag<Widening>);
const util::json::Record<Review>& json_record(util::json::Tag<Review>);

// The cap increases of `draft` over `current`: every asset configured in either or listed, once,
// in ascending byte order, the sheet lane before the custom lane. A lane counts only when the
// draft enables it; its reference is the current cap while the current document enables the lane,
// else the pre-migration cap. A cap that does not read as a non-negative decimal is none: a new
// cap of none is never a widening, a reference of none always is.
std::vector<Widening> widenings(const Saved& current, const Saved& draft,
                                const std::vector<std::string>& listed);

// The Make settings `draft` implies, starting from `settings`: the allowed assets the draft still
// enables for custom quotes, in their order, then the draft's other custom-enabled assets in
// ascending order; the size cap becomes the largest custom cap among them when its value differs.
lane_b::make::types::MakeSettings implied_make_settings(lane_b::make::types::MakeSettings settings,
                                                       const Saved& draft);

// The review of `draft` for `account_id`, now also waiting in the registry's slot; or the first
// refusal, which leaves the slot as it was.
boost::asio::awaitable<util::Result<Review>> prepare_review(const Services& services,
                                                            std::string account_id, Saved draft);

// The command body: the review's JSON form.
boost::asio::awaitable<util::Result<nlohmann::json>> review_asset_settings(Services services,
                                                                           std::string account_id,
                                                                           Saved draft);

}  // namespace asset_settings::commands
