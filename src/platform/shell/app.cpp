#include "platform/shell/app.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/shell/assets.hpp"
#include "platform/shell/desktop_notifications.hpp"
#include "platform/shell/handoff.hpp"
#include "util/json/parse.hpp"
#include "storage/storage_profile.hpp"

namespace platform::shell {
namespace {

constexpr const char* kScheme = "veltrano";
constexpr const char* kOrigin = "veltrano://app/";
constexpr const char* kCommandChannel = "veltrano";

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs `fn` on the main thread (the default main context) at its next turn. Always queued, never
// run in place: before and after the event loop runs, nobody owns the context, and running in
// place would touch the toolkit from the calling thread.
void on_main_thread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  hand_over(boxed);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        take_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// The one application of the process. Lives on the main thread; other threads reach it only
// through on_main_thread.
class Application : public std::enable_shared_from_this<Application> {
 public:
  Application(WindowSpec spec, Handlers handlers)
      : spec_(std::move(spec)), handlers_(std::move(handlers)) {}

  util::Status build();
  std::expected<Ending, ShellError> run();

  util::Status emit(std::string_view event, const nlohmann::json& payload);
  util::Status emit_text(std::string_view event, std::string payload_json);
  void exit(int status);
  void request_close();
  void restart();
  StateRegistry& state() { return state_; }
  util::Status set_menu_bar(const std::vector<Menu>& menus);
  void alert(AlertSpec request, std::function<void(std::optional<std::string>)> done);

 private:
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void handle_exit_request(int status);
  void handle_invocation(JSCValue* value, WebKitScriptMessageReply* reply);
  static void serve_request(WebKitURISchemeRequest* request, gpointer);
  struct Channel {
    Application* app;
    const std::function<void(AppHandle&, const nlohmann::json&)>* fn;
  };
  static void on_channel_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer);

  WindowSpec spec_;
  Handlers handlers_;
  StateRegistry state_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool setup_done_ = false;
  bool exiting_ = false;
  std::atomic<bool> ended_{false};  // `exiting_` as other threads see it
  // Set once `build` has made the window, before any handle to the application exists. Without a
  // window nothing ever runs the main loop's queue, so a push is let go at once instead of queued.
  std::atomic<bool> windowed_{false};
  int exit_status_ = 0;
  bool restart_ = false;
  // The web view's context; it owns the view's helper processes (let go only for a restart).
  WebKitWebContext* context_ = nullptr;
};

namespace {

// A reply bound to one WebKit script-message reply. The page's bridge receives the JSON text of
// {ok: value} or {err: value}, parses it and turns the second into a rejection. It is handed over
// as text because an object handed over is rebuilt in the page with its keys in no fixed order:
// two equal answers would read as different ones.
class WebReply final : public Reply {
 public:
  WebReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}

  // Logs the answer's hand-over under this command name (when the page's updates are traced).
  void trace(std::string name) { traced_ = std::move(name); }

  ~WebReply() override {
    // An invocation that was never answered still settles the page's promise.
    if (!answered_.exchange(true)) {
      send(nlohmann::json{{"err", "The command ended without an answer."}}.dump());
      return;
    }
  }

  void resolve(const nlohmann::json& value) override { answer("ok", value); }
  void reject(const nlohmann::json& value) override { answer("err", value); }

 private:
  void answer(const char* key, const nlohmann::json& value) {
    if (answered_.exchange(true)) return;
    std::string text;
    try {
      text = nlohmann::json{{key, value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
      text = nlohmann::json{{"err", std::string(error.what())}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    send(std::move(text));
  }

  // Hands the text to the main thread, which owns the reply and the script context.
  void send(std::string text) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    on_main_thread([reply, context, text = std::move(text), traced = std::move(traced_)] {
      if (!traced.empty()) {
        std::fprintf(stderr, "Veltrano: answered %s %lld %zu\n", traced.c_str(),
                     static_cast<long long>(g_get_monotonic_time() / 1000), text.size());
      }
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string traced_;
  std::atomic<bool> answered_{false};
};

// Delivers an event to the page. The function body never changes, so the page's engine compiles
// it once and reuses it; the payload arrives as a string argument and is parsed by the page's JSON
// parser, instead of a new program the size of the payload being compiled on every push.
constexpr const char* kDispatchEvent =
    "window.dispatchEvent(new CustomEvent(\"veltrano:event\","
    "{detail: {event: name, payload: JSON.parse(payload)}}));";

}  // namespace

util::Status Application::build() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return util::fail("cannot open the display");
  }

  // The web view keeps what the page stores (its local storage) under the data directory; without
  // a home to put it in, nothing is kept beyond this run.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto folder = storage::app_data_folder();
      folder && storage::create_private_folder(*folder)) {
    const std::string base = (*folder / "webview").string();
    const std::string cache = (*folder / "webview-cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                    "base-data-directory", base.c_str(),
                                                    "base-cache-directory", cache.c_str(),
                                                    nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  context_ = context;

  // The page's own scheme: served from memory, treated as a secure origin.
  webkit_web_context_register_uri_scheme(context, kScheme, &Application::serve_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // Our own page may raise desktop notifications from the start, also in a later run.
  WebKitSecurityOrigin* own_origin = webkit_security_origin_new_for_uri(kOrigin);
  GList* allowed = g_list_append(nullptr, own_origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own_origin);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCommandChannel,
                                                                          nullptr);
  g_signal_connect(content, "script-message-with-reply-received::veltrano",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<Application*>(self)->handle_invocation(value, reply);
                     return TRUE;
                   }),
                   this);
  for (const auto& [name, fn] : handlers_.message_channels) {
    webkit_user_content_manager_register_script_message_handler(content, name.c_str());
    const std::string signal = "script-message-received::" + name;
    auto* channel = new Channel{this, &fn};
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(&Application::on_channel_message),
                          channel,
                          [](gpointer data, GClosure*) { delete static_cast<Channel*>(data); },
                          GConnectFlags{});
  }
  for (const auto& script : handlers_.user_scripts) {
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (spec_.trace_pushes) {
    g_signal_connect_after(view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             std::fprintf(stderr, "Veltrano: drew %lld\n",
                                          static_cast<long long>(g_get_monotonic_time() / 1000));
                             return FALSE;
                           }),
                           nullptr);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Only the page's own scheme may load in the window; new windows are refused.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Application::decide_policy), nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  // The page's notifications go to the desktop's notification service, titled with the product
  // name; the permission is granted to our own page only.
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                  gpointer) -> gboolean {
                     if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
                     const char* uri = webkit_web_view_get_uri(view);
                     if (uri != nullptr && std::string_view(uri).rfind(kOrigin, 0) == 0) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "show-notification",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification,
                                  gpointer) -> gboolean {
                     const char* body = webkit_notification_get_body(notification);
                     show_desktop_notification(body != nullptr ? body : "");
                     // WebKit keeps a notification it handed over until it is closed; from here on
                     // the desktop's service owns it, so it is closed at the next turn, once WebKit
                     // has marked it shown (closing it in here would report it closed first).
                     auto* handed_over = static_cast<WebKitNotification*>(g_object_ref(notification));
                     on_main_thread([handed_over] {
                       webkit_notification_close(handed_over);
                       g_object_unref(handed_over);
                     });
                     return TRUE;
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<Application*>(self);
                     Prevention prevention;
                     if (app->handlers_.window_event && app->setup_done_) {
                       AppHandle handle = app->handle();
                       app->handlers_.window_event(handle, WindowEvent::CloseRequested, prevention);
                     }
                     if (prevention.prevented()) return TRUE;
                     app->handle_exit_request(0);
                     return TRUE;  // the window goes away with the process
                   }),
                   this);

  // The system asks us to end: treat it like any other exit request.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(signal_number,
                      +[](gpointer self) -> gboolean {
                        static_cast<Application*>(self)->handle_exit_request(0);
                        return G_SOURCE_CONTINUE;
                      },
                      this);
  }

  const std::string start = std::string(kOrigin) + spec_.start_path;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  windowed_ = true;
  return {};
}

std::expected<Ending, ShellError> Application::run() {
  if (handlers_.setup) {
    AppHandle handle = this->handle();
    if (auto status = handlers_.setup(handle); !status) {
      return std::unexpected(ShellError{ShellError::Kind::Setup, status.error()});
    }
  }
  setup_done_ = true;
  gtk_main();
  if (restart_) {
    // The window, its web view and their context go now. The view's helper processes end once the
    // main loop has turned a few more times (`turn_main_loop`), before the restart.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    if (context_ != nullptr) g_object_unref(context_);
    context_ = nullptr;
  }
  return Ending{exit_status_, restart_};
}

void Application::handle_exit_request(int status) {
  if (exiting_) return;
  Prevention prevention;
  AppHandle handle = this->handle();
  if (handlers_.run_event) handlers_.run_event(handle, RunEvent::ExitRequested, prevention);
  if (prevention.prevented()) return;
  exiting_ = true;
  ended_ = true;
  exit_status_ = status;
  Prevention ignored;
  if (handlers_.run_event) handlers_.run_event(handle, RunEvent::Exit, ignored);
  gtk_main_quit();
}

util::Status Application::set_menu_bar(const std::vector<Menu>& menus) {
  if (window_ == nullptr || box_ == nullptr) return util::fail("the window has no menu bar");
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  if (accelerators_ == nullptr) {
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
  }
  menu_bar_ = gtk_menu_bar_new();
  for (const Menu& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators_);
    for (const MenuItem& item : menu.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
        if (key == 0) return util::fail("the menu item " + item.text + " has an invalid shortcut");
        gtk_widget_add_accelerator(entry, "activate", accelerators_, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
      }
      struct Choice {
        Application* app;
        MenuItem item;
      };
      g_signal_connect_data(
          entry, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* choice = static_cast<Choice*>(data);
            Application* app = choice->app;
            if (!app->setup_done_ || app->exiting_) return;
            if (choice->item.kind == MenuItem::Kind::Quit) {
              app->handle_exit_request(0);
              return;
            }
            if (app->handlers_.menu_event) {
              AppHandle handle = app->handle();
              app->handlers_.menu_event(handle, choice->item.id);
            }
          }),
          new Choice{this, item},
          [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
  }
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
  return {};
}

void Application::alert(AlertSpec request, std::function<void(std::optional<std::string>)> done) {
  auto self = shared_from_this();
  on_main_thread([self, request = std::move(request), done = std::move(done)]() mutable {
    if (self->window_ == nullptr || self->exiting_ || request.buttons.empty()) {
      done(std::nullopt);
      return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(request.default_button));
    if (GtkWidget* preferred = gtk_dialog_get_widget_for_response(
            GTK_DIALOG(dialog), static_cast<gint>(request.default_button))) {
      gtk_widget_grab_focus(preferred);
    }
    struct Pending {
      std::vector<std::string> buttons;
      std::function<void(std::optional<std::string>)> done;
    };
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          std::optional<std::string> pressed;
          if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons.size()) {
            pressed = pending->buttons[static_cast<std::size_t>(response)];
          }
          auto done = std::exchange(pending->done, nullptr);
          gtk_widget_destroy(GTK_WIDGET(shown));
          if (done) done(std::move(pressed));
        }),
        new Pending{request.buttons, std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
  });
}

util::Status Application::emit(std::string_view event, const nlohmann::json& payload) {
  return emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

util::Status Application::emit_text(std::string_view event, std::string payload_json) {
  if (ended_) return util::fail("The window is closed; the page cannot be updated.");
  if (!windowed_) return {};
  auto self = shared_from_this();
  on_main_thread([self, name = std::string(event), payload = std::move(payload_json)] {
    if (self->view_ == nullptr || self->exiting_) return;
    if (self->spec_.trace_pushes) {
      std::fprintf(stderr, "Veltrano: pushed %s %lld %zu\n", name.c_str(),
                   static_cast<long long>(g_get_monotonic_time() / 1000), payload.size());
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(name.c_str()));
    // A string argument must be valid UTF-8; a stray byte becomes U+FFFD, as in `emit`.
    if (g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
      g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
    } else {
      gchar* valid = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
      g_variant_dict_insert_value(&arguments, "payload", g_variant_new_take_string(valid));
    }
    // The call only reads its arguments and does not take the floating reference: the variant,
    // which holds a copy of the whole payload, is ours to release once the call has returned.
    GVariant* call_arguments = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(self->view_, kDispatchEvent, -1, call_arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(call_arguments);
  });
  return {};
}

void Application::exit(int status) {
  auto self = shared_from_this();
  on_main_thread([self, status] { self->handle_exit_request(status); });
}

void Application::restart() {
  auto self = shared_from_this();
  on_main_thread([self] {
    if (self->exiting_) return;
    self->exiting_ = true;
    self->ended_ = true;
    self->restart_ = true;
    gtk_main_quit();
  });
}

void Application::request_close() {
  auto self = shared_from_this();
  on_main_thread([self] {
    if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
  });
}

void Application::handle_invocation(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<WebReply>(raw_reply, jsc_value_get_context(value));
  // Only the page served from our own scheme may invoke commands.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || std::string_view(uri).rfind(kOrigin, 0) != 0) {
    reply->reject("Commands are only accepted from the application's own page.");
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  auto parsed = util::json::parse_strict(text != nullptr ? std::string_view(text) : std::string_view());
  g_free(text);
  nlohmann::json message = parsed ? std::move(*parsed) : nlohmann::json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply->reject("The command invocation is not valid.");
    return;
  }
  Invocation invocation;
  invocation.name = message["cmd"].get<std::string>();
  if (spec_.trace_pushes) {
    std::fprintf(stderr, "Veltrano: called %s %lld\n", invocation.name.c_str(),
                 static_cast<long long>(g_get_monotonic_time() / 1000));
    reply->trace(invocation.name);
  }
  auto args = message.contains("args") && message["args"].is_object() ? std::move(message["args"])
                                                                        : nlohmann::json::object();
  invocation.args = std::make_shared<const nlohmann::json>(std::move(args));
  invocation.reply = reply;
  AppHandle handle = this->handle();
  const std::string name = invocation.name;
  try {
    if (!handlers_.commands || !handlers_.commands(handle, std::move(invocation))) {
      reply->reject(command_not_found(name));
    }
  } catch (const std::exception&) {
    // A command that fails unexpectedly must not take the application down with it.
    reply->reject("The command " + name + " failed unexpectedly.");
  }
}

void Application::on_channel_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  nlohmann::json message =
      text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  g_free(text);
  AppHandle handle = channel->app->handle();
  (*channel->fn)(handle, message);
}

void Application::serve_request(WebKitURISchemeRequest* request, gpointer) {
  // The page lives at veltrano://app/; any other host of the scheme is not ours.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool ours = uri != nullptr && std::string_view(uri).rfind(kOrigin, 0) == 0;
  Asset asset = serve_asset(ours && path != nullptr ? path : "");
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, header_value] : asset.headers) {
    soup_message_headers_append(headers, name.c_str(), header_value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Application::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && std::string_view(uri).rfind(kOrigin, 0) == 0) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

util::Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  return app_->emit(event, payload);
}
util::Status AppHandle::emit_text(std::string_view event, std::string payload_json) const {
  return app_->emit_text(event, std::move(payload_json));
}
void AppHandle::exit(int status) const { app_->exit(status); }
void AppHandle::request_close() const { app_->request_close(); }
void AppHandle::restart() const { app_->restart(); }
StateRegistry& AppHandle::state() const { return app_->state(); }
util::Status AppHandle::set_menu_bar(const std::vector<Menu>& menus) const {
  return app_->set_menu_bar(menus);
}
void AppHandle::alert(AlertSpec request, std::function<void(std::optional<std::string>)> done) const {
  app_->alert(std::move(request), std::move(done));
}

std::expected<Ending, ShellError> run_application(const WindowSpec& window, Handlers handlers) {
  auto app = std::make_shared<Application>(window, std::move(handlers));
  if (auto built = app->build(); !built) {
    return std::unexpected(ShellError{ShellError::Kind::Build, built.error()});
  }
  return app->run();
}

void turn_main_loop() {
  for (int dispatched = 0; dispatched < 64 && g_main_context_iteration(nullptr, FALSE);
       ++dispatched) {
  }
}

AppHandle unbuilt_application() {
  return AppHandle(std::make_shared<Application>(WindowSpec{}, Handlers{}));
}

}  // namespace platform::shell
