#include "platform/shell/desktop_notifications.hpp"

#include <libnotify/notify.h>

#include <memory>

#include "config/app_info.hpp"
#include "platform/shell/handoff.hpp"

namespace platform::shell {
namespace {

// The service is reached over the session bus with blocking calls: they run on one worker thread
// so that a slow or missing service never holds up the window.
void send(gpointer data, gpointer) {
  take_over(data);
  std::unique_ptr<std::string> body(static_cast<std::string*>(data));
  static const std::string title(config::kProductName);
  if (!notify_is_initted() && !notify_init(title.c_str())) return;
  NotifyNotification* notification = notify_notification_new(title.c_str(), body->c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) g_clear_error(&error);
  g_object_unref(notification);
}

GThreadPool* worker() {
  static GThreadPool* pool = g_thread_pool_new(&send, nullptr, 1, FALSE, nullptr);
  return pool;
}

}  // namespace

void show_desktop_notification(std::string body) {
  auto* text = new std::string(std::move(body));
  hand_over(text);
  g_thread_pool_push(worker(), text, nullptr);
}

}  // namespace platform::shell
