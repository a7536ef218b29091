#pragma once

// The webview application shell: one native window showing the embedded page, the page's command
// transport (an invocation is a promise answered with one JSON value), events pushed to the page,
// the shared-state registry and the run loop with its window and run events.
//
// GTK and WebKit stay inside app.cpp; nothing here pulls their headers in.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell/state_registry.hpp"
#include "util/result.hpp"

namespace platform::shell {

// One reply to one invocation of the page. Exactly one of resolve/reject takes effect; later calls
// are ignored. Safe to call from any thread: the answer is carried to the main thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(const nlohmann::json& value) = 0;
  virtual void reject(const nlohmann::json& value) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A command invocation as the page sent it.
struct Invocation {
  std::string name;
  std::shared_ptr<const nlohmann::json> args;  // always a JSON object
  ReplyPtr reply;
};

enum class WindowEvent { CloseRequested };
enum class RunEvent { ExitRequested, Exit };

// Lets a handler refuse a window close or an exit request.
class Prevention {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowSpec {
  std::string label = "main";
  std::string title = "Veltrano";
  std::string start_path = "index.html";
  int width = 1320;
  int height = 880;
  int min_width = 900;
  int min_height = 680;
  // Writes a line to standard error for each event pushed to the page, each frame the window
  // draws and each command the page calls and its answer, with the monotonic time in
  // milliseconds: "Veltrano: pushed NAME MS BYTES", "Veltrano: drew MS", "Veltrano: called NAME MS",
  // "Veltrano: answered NAME MS BYTES". For measuring how often the page is updated; off unless
  // VELTRANO_TRACE_PUSHES is set.
  bool trace_pushes = false;
};

class AppHandle;

// One entry of a menu of the menu bar. Custom items report their identifier to the menu-event
// handler; the Quit item asks the application to exit (an exit request like any other).
struct MenuItem {
  enum class Kind { Custom, Separator, Quit } kind = Kind::Custom;
  std::string id;
  std::string text;
  std::string accelerator;  // in the toolkit's notation, e.g. "<Control>comma"; empty for none
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// A modal message dialog over the main window: a title, a message and buttons, one of them the
// default.
struct AlertSpec {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::size_t default_button = 0;
};

// Everything the shell needs from the program. Handlers run on the main thread.
struct Handlers {
  // Runs once after the window exists and before any command, menu or window event is handled.
  std::function<util::Status(AppHandle&)> setup;
  // Answers whether it handled the invocation; unhandled invocations are rejected by the shell.
  std::function<bool(AppHandle&, Invocation)> commands;
  std::function<void(AppHandle&, WindowEvent, Prevention&)> window_event;
  std::function<void(AppHandle&, RunEvent, Prevention&)> run_event;
  // Called with the identifier of a custom menu item the user chose.
  std::function<void(AppHandle&, std::string_view)> menu_event;
  // Extra scripts run in the page before its own (used by tests that drive the page).
  std::vector<std::string> user_scripts;
  // Extra one-way message channels from the page (window.webkit.messageHandlers.<name>), used by
  // tests that observe the page.
  std::vector<std::pair<std::string, std::function<void(AppHandle&, const nlohmann::json&)>>>
      message_channels;
};

class Application;

// The application handle: emits events, asks to exit and reaches the shared state. Copies share one
// application; every operation is safe from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  // Sends an event to every listener of the page; the payload is written as JSON now. Fails once
  // the application has begun to exit: the page will not see the event.
  util::Status emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload that is already JSON text (written by the record kit).
  util::Status emit_text(std::string_view event, std::string payload_json) const;
  // Asks the shell to exit with `status`; this is reported as an exit request first, which the
  // run-event handler may prevent.
  void exit(int status) const;
  // Asks the main window to close, as the window manager would.
  void request_close() const;
  // Leaves the event loop without any exit request or exit event: the window goes away and
  // `run_application` answers a restart. The caller has already shut everything down.
  void restart() const;
  StateRegistry& state() const;
  // Puts `menus` as the window's menu bar, replacing any earlier one. Main thread only (the setup
  // step runs there).
  util::Status set_menu_bar(const std::vector<Menu>& menus) const;
  // Shows `request` on the main thread; `done` (called there) receives the label of the button the
  // user pressed, or nothing when the dialog was closed another way or could not be shown.
  void alert(AlertSpec request, std::function<void(std::optional<std::string>)> done) const;

 private:
  std::shared_ptr<Application> app_;
};

// The rejection of an invocation that no command handled.
std::string command_not_found(std::string_view name);

// Why the application did not run.
struct ShellError {
  enum class Kind { Build, Setup } kind;
  std::string sentence;
};

// How the event loop ended: an exit with its status, or a restart asked by `AppHandle::restart`.
struct Ending {
  int status = 0;
  bool restart = false;
};

// Initialises the toolkit (on the calling thread, which becomes the main thread), creates the window
// from `window`, runs the setup hook and then the event loop. Answers how the loop ended, or why
// the application could not be built or set up.
std::expected<Ending, ShellError> run_application(const WindowSpec& window, Handlers handlers);

// Runs the work the main loop has pending, without waiting for more. Main thread only, after
// `run_application` answered a restart: the web view's helper processes end through it.
void turn_main_loop();

// A handle to an application that is never built or run: no toolkit and no window. Its shared
// state works as in a running one; its events, dialogs and exit requests go nowhere. For code that
// needs a handle without a display, such as the tests of the command dispatcher.
AppHandle unbuilt_application();

}  // namespace platform::shell
