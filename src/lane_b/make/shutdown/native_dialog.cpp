#include "lane_b/make/shutdown/native_dialog.hpp"

#include "platform/shell/alert.hpp"

namespace lane_b::make::shutdown {

platform::shell::AlertSpec live_quotes_alert(bool update, std::string message) {
  platform::shell::AlertSpec spec;
  spec.title = std::string(kLiveQuotesTitle);
  spec.message = std::move(message);
  spec.buttons = {update ? "Update anyway" : "Quit anyway", std::string(kRetryWithdraw)};
  spec.default_button = 1;
  return spec;
}

boost::asio::awaitable<bool> NativeDialog::decide(bool update, std::string message) {
  auto spec = live_quotes_alert(update, std::move(message));
  const std::string go_on = spec.buttons.front();
  const auto pressed = co_await platform::shell::ask(app_, std::move(spec));
  co_return pressed && *pressed == go_on;
}

}  // namespace lane_b::make::shutdown
