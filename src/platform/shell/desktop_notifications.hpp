#pragma once

#include <string>

namespace platform::shell {

// Shows a notification titled "Veltrano" with `body` through the desktop's notification service.
// Returns at once: the notification is handed to the service by a worker thread of its own, in
// the order given. One that cannot be sent (no service on the session bus, a refusal) is skipped.
void show_desktop_notification(std::string body);

}  // namespace platform::shell
