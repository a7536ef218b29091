/*
 * Builds the live-quotes alert and turns the pressed button into a yes or no.
 */
#include "lane_b/make/shutdown/native_dialog.hpp"

#include "platform/shell/alert.hpp"

namespace lane_b::make::shutdown {

platform::shell::AlertSpec live_quotes_alert(bool update, std::string message) {
  platform::shell::AlertSpec alert;
  alert.title = std::string(kLiveQuotesTitle);
  alert.message = std::move(message);
  alert.buttons = {update ? "Update anyway" : "Quit anyway", std::string(kRetryWithdraw)};
  // Counted from zero: 1 is "Retry withdraw".
  alert.default_button = 1;
  return alert;
}

boost::asio::awaitable<bool> NativeDialog::decide(bool update, std::string message) {
  auto alert = live_quotes_alert(update, std::move(message));
  // Copied before `alert` is moved into `ask`, since the answer is compared with this label
  // afterwards.
  const std::string go_on = alert.buttons.front();
  const auto pressed = co_await platform::shell::ask(app_, std::move(alert));
  co_return pressed && *pressed == go_on;
}

}  // namespace lane_b::make::shutdown
