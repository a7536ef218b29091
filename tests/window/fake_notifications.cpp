// A desktop notification service for tests: owns org.freedesktop.Notifications on the session
// bus, answers as a notification server does and prints every notification it is asked to show as
// one line "<application>|<summary>|<body>" on standard output.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Serves D-Bus calls from GLib's main loop, answering with fixed values and a running id. The main
// function parses this description, asks for the bus name and enters the loop; from then on
// callbacks do the work. Incoming calls reach one handler, which picks the reply by method name.
// GDBus checks calls against this description first, so the handler can unpack arguments without
// checking their types.
constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Raised before use, so the first notification gets id 1; the notification protocol never hands
// out 0.
guint32 next_id = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view name(method);
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // The "&s" strings point into the parameters and must not be freed; the null pointers skip
    // actions, hints and timeout.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  nullptr, nullptr, nullptr);
    std::printf("%s|%s|%s\n", app, summary, body);
    // Standard output to a pipe is block-buffered, so without the flush a waiting reader would not
    // see the line yet.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    // CloseNotification ends here: a null value sends an empty reply, so the caller does not wait
    // for a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The first callback runs before the name is requested, so the object is in place once clients
  // can find the name.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* connection, const gchar*, gpointer data) {
        static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
        auto* node = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) { std::_Exit(1); }, info, nullptr);
  g_main_loop_run(loop);
}
