/*
 * Takes the process from start-up to exit: it reads the configuration, builds the window's
 * context, routes shell events to the quit sequence, the menu and the command dispatcher, and
 * gives the calling thread to the shell's event loop. The runtime, dispatcher, quit sequence and
 * background group are locals of `run` that the handlers capture by reference, so they have to
 * outlive that loop. Once the loop returns, the tasks are cancelled, the runtime is stopped, and
 * the process exits or restarts.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "config/app_info.hpp"
#include "config/config.hpp"
#include "lib/commands/agent_chat_commands.hpp"
#include "lib/commands/agent_commands.hpp"
#include "lib/commands/asset_commands.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/exchange_risk_commands.hpp"
#include "lib/commands/make_commands.hpp"
#include "lib/commands/take_commands.hpp"
#include "lib/commands/maker_risk_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/quit.hpp"
#include "lib/setup.hpp"
#include "platform/process/descriptor_limit.hpp"
#include "platform/shell/embedded_files.hpp"
#include "settings/menu.hpp"
#include "util/async/task_group.hpp"
#include "settings/web_link.hpp"
#include "util/async/runtime.hpp"
#include "updater/launch.hpp"
#include "lib/commands/update_commands.hpp"

namespace lib {
namespace {

// 8 shifted left by 20 bits is 8 × 1,048,576 = 8,388,608 bytes.
constexpr std::size_t kContextStack = 8u << 20;

// What the shell is built from: the window and the embedded page.
struct AppContext {
  platform::shell::WindowSpec window;
};

// `_Exit` runs no destructors or exit handlers and need not flush streams, so the text is flushed
// first.
[[noreturn]] void fatal(const std::string& text, int status) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// Refuses to build a context when no embedded file has the exact path "/index.html", so the
// failure shows before a window is opened.
util::Result<AppContext> build_context() {
  bool has_document = false;
  for (const auto& file : platform::shell::embedded::files()) {
    if (file.path == "/index.html") has_document = true;
  }
  if (!has_document) return util::fail("the embedded page has no document");
  AppContext context;
  context.window.title = std::string(config::kProductName);
  // Only the presence of the variable counts; its value is not read.
  context.window.trace_pushes = config::process_env("VELTRANO_TRACE_PUSHES").has_value();
  return context;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_large_stack() {
  // Lives on the caller's stack and is written by the new thread, so it may be read only after the
  // join. An empty `result` means the thread stored nothing.
  struct Job {
    std::optional<util::Result<AppContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        // An exception that left the thread's start function would terminate the process, so it is
        // turned into a failed result that the caller can report.
        try {
          job->result = build_context();
        } catch (const std::exception& error) {
          job->result = util::fail(error.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  // Must come before the join: when creation fails, `thread` names no thread. `fatal` does not
  // return.
  if (created != 0) fatal("unable to create thread with 8MiB stack", 101);
  pthread_join(thread, nullptr);
  // Tests the optional first and the result inside it second; the message carries a cause only
  // when a result was stored.
  if (!job.result || !*job.result) {
    fatal("Veltrano: the generated application context failed during creation" +
              (job.result ? ": " + job.result->error() : std::string()),
          101);
  }
  return std::move(**job.result);
}

}  // namespace

void register_commands(commands::Dispatcher& dispatcher) {
  commands::register_core_commands(dispatcher);
  commands::register_update_commands(dispatcher);
  commands::register_exchange_risk_commands(dispatcher);
  commands::register_take_commands(dispatcher);
  commands::register_make_commands(dispatcher);
  commands::register_maker_risk_commands(dispatcher);
  commands::register_asset_commands(dispatcher);
  commands::register_agent_commands(dispatcher);
  commands::register_agent_chat_commands(dispatcher);
  dispatcher.set_handler(
      "open_web_link", commands::SyncHandler([](commands::Call& call) -> commands::Outcome {
        // A failure is answered with the error as a JSON value, a success with JSON null.
        if (auto opened = settings::open_web_link(call.arg("url").get<std::string>()); !opened) {
          return std::unexpected(nlohmann::json(opened.error()));
        }
        return nlohmann::json(nullptr);
      }));
}

void run(RunOptions options) {
  // Before anything can replace the executable: the update restarts into the file at this path.
  updater::record_launch();
  // Comes before the runtime and the shell are created, so the descriptors they open fall under
  // the raised limit.
  platform::process::raise_descriptor_limit();
  auto configuration = config::Config::from_env();
  if (!configuration) {
    std::fprintf(stderr, "\nVeltrano: %s\n", configuration.error().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }

  AppContext context = build_context_on_large_stack();

  util::async::Runtime runtime;
  commands::Dispatcher dispatcher(runtime);
  register_commands(dispatcher);
  QuitSequence quit(runtime);
  util::async::TaskGroup background;

  platform::shell::Handlers handlers;
  handlers.window_event = [&quit](platform::shell::AppHandle& app,
                                  platform::shell::WindowEvent event,
                                  platform::shell::Prevention& prevention) {
    on_window_event(app, event, prevention, quit);
  };
  handlers.menu_event = [](platform::shell::AppHandle& app, std::string_view id) {
    settings::on_menu_event(app, id);
  };
  handlers.setup = [&configuration, &options, &runtime,
                    &background](platform::shell::AppHandle& app) -> util::Status {
    // Moves the updater settings, and below the configuration, out of `run`'s locals, so this
    // handler is good for one call.
    auto updates = options.updater ? std::move(*options.updater) : updater::built_in_settings();
    if (auto status = setup(app, std::move(*configuration), std::move(updates), runtime, background);
        !status) {
      return status;
    }
    // Reached only when the setup step succeeded.
    if (options.after_setup) options.after_setup(app);
    return {};
  };
  handlers.commands = [&dispatcher](platform::shell::AppHandle& app,
                                    platform::shell::Invocation invocation) {
    return dispatcher.handle(app, std::move(invocation));
  };
  handlers.run_event = [&quit](platform::shell::AppHandle& app, platform::shell::RunEvent event,
                               platform::shell::Prevention& prevention) {
    on_run_event(app, event, prevention, quit);
  };
  // The setup handler still refers to `options`, but it uses only `updater` and `after_setup`,
  // which are not moved here.
  handlers.user_scripts = std::move(options.user_scripts);
  handlers.message_channels = std::move(options.message_channels);

  auto ran = platform::shell::run_application(context.window, std::move(handlers));
  if (!ran) {
    if (ran.error().kind == platform::shell::ShellError::Kind::Build) {
      fatal("Could not run Veltrano: " + ran.error().sentence, 101);
    }
    fatal("Veltrano: " + ran.error().sentence, 101);
  }
  // Every task the application started ends with it.
  quit.cancel();
  dispatcher.cancel_all();
  background.cancel_all();
  // Follows the three cancellations, so none of them acts on a runtime that has already stopped.
  runtime.stop();
  std::fflush(stderr);
  // Uses what `record_launch` stored at the start. If the call returns, the process still ends
  // with the status on the next line.
  if (ran->restart) updater::restart_recorded();
  std::_Exit(ran->status);
}

}  // namespace lib
