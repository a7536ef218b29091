#pragma once

// "apply_asset_settings": makes the latest review take effect, within 300 seconds of it and with
// the user's confirmation of its cap increases. It checks that the account, the connection, the
// listing, the saved document, the Make configuration and the agent workflow are still those the
// review saw; then applies the Make settings draft the review asked for, latches the Make lane and
// marks its configuration changed when custom authority changes, gives the workflow the new sheet
// limits, saves the document, and moves the agent's assets and the quoted assets along. Steps
// done before a refusal stay done. Every attempt uses up the pending review.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "asset_settings/commands/apply_request.hpp"
#include "asset_settings/commands/review.hpp"
#include "asset_settings/commands/view.hpp"
#include "util/result.hpp"

namespace asset_settings::commands {

inline constexpr std::chrono::seconds kReviewLifetime{300};

inline constexpr std::string_view kReviewFirst = "Review asset settings before saving";
inline constexpr std::string_view kReviewExpired = "Asset review expired. Review again.";
inline constexpr std::string_view kConfirmWidening =
    "Confirm the displayed cap increases before saving asset settings.";
inline constexpr std::string_view kChangedReviewAgain =
    "Account, connection or settings changed. Review asset settings again.";
inline constexpr std::string_view kMakeSettingsChanged = "Make settings changed. Review again.";
inline constexpr std::string_view kMakeDraftChanged =
    "The exact Make settings draft changed. Review again.";
inline constexpr std::string_view kMakeAccountChanged =
    "Make account changed. Review asset settings again.";
inline constexpr std::string_view kReviewMakeSettings = "Review the Make settings and try again.";
inline constexpr std::string_view kCouldNotSaveReview = "Could not save asset review";
inline constexpr std::string_view kUpdateInProgress =
    "App update in progress. Quit and reopen the app before starting the maker.";
inline constexpr std::string_view kConnectionChangedReviewAgain =
    "Account or connection changed. Review again.";
inline constexpr std::string_view kSheetSettingsChanged = "Sheet settings changed. Review again.";

// Sends "make-snapshot" to the page; a failure to send is not the apply's concern.
using EmitMakeSnapshot = std::function<void(const lane_b::make::types::MakeSnapshot&)>;

// Nothing, or kConfirmWidening when there are widenings and no confirmation.
util::Status require_widening_confirmation(const std::vector<Widening>& widenings, bool confirmed);

// The view after the apply, or the first refusal.
boost::asio::awaitable<util::Result<View>> apply_review(ApplyRequest request, const Services& services);

// The command body: `apply_review`, then "make-snapshot" with the reply's Make snapshot once it
// succeeded; the reply is the view's JSON form.
boost::asio::awaitable<util::Result<nlohmann::json>> apply_asset_settings(ApplyRequest request,
                                                                          Services services,
                                                                          EmitMakeSnapshot emit);

}  // namespace asset_settings::commands
