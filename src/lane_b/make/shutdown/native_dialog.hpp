#pragma once

#include "lane_b/make/shutdown/shutdown_coordinator.hpp"
#include "platform/shell/app.hpp"

namespace lane_b::make::shutdown {

inline constexpr std::string_view kLiveQuotesTitle = "Quotes may still be live";
inline constexpr std::string_view kRetryWithdraw = "Retry withdraw";

// The dialog's buttons: the choice to go on ("Update anyway" or "Quit anyway"), then
// "Retry withdraw", the default.
platform::shell::AlertSpec live_quotes_alert(bool update, std::string message);

// Asks the user in a message dialog over the main window. Only the explicit choice to go on
// answers true; "Retry withdraw", closing the dialog or a dialog that cannot be shown answer false.
class NativeDialog final : public DialogSink {
 public:
  explicit NativeDialog(platform::shell::AppHandle app) : app_(std::move(app)) {}
  boost::asio::awaitable<bool> decide(bool update, std::string message) override;

 private:
  platform::shell::AppHandle app_;
};

}  // namespace lane_b::make::shutdown
