// One calculation, "print(2+2)", through the fenced engine (run folder, Landlock and seccomp fence,
// supervisor, gate, clean-up), side by side with running the same runtime directly as
// `/usr/bin/python3 -I -S -c 'print(4)'`: the figure that matters is the ratio of the two.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/rfq/calculation/engine.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Runtime;

// Times the same small sum two ways on the calling thread. The fenced side goes through run, which
// turns a coroutine into a blocking call on the caller's io_context, and through engine, which
// discovers the runtime once and keeps it. The direct side spawns python3 and waits for it. A
// failed step aborts the program through fail, so no figure comes from a broken run.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "calculation benchmark: %s\n", what);
  std::abort();
}

template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T v) {
    if (error) fail("the task failed");
    value.emplace(std::move(v));
  });
  // A context whose run() has ended stays stopped. Without restart(), the second call on the same
  // context would return at once and leave value empty.
  context.restart();
  context.run();
  if (!value) fail("the task did not finish");
  return std::move(*value);
}

const Engine& engine() {
  // ThroughTheEngine calls this before its loop, so discovery stays outside the timing.
  static const Engine instance = [] {
    boost::asio::io_context context;
    auto runtime = run(context, Runtime::discover());
    if (!runtime) fail("no fenced runtime on this machine");
    return Engine(std::move(*runtime));
  }();
  return instance;
}

void ThroughTheEngine(benchmark::State& state) {
  boost::asio::io_context context;
  const Engine& fenced = engine();
  for (auto _ : state) {
    auto result = run(context, fenced.execute(std::chrono::steady_clock::now() + 10s,
                                              nlohmann::json::object(), "print(2+2)", {},
                                              std::make_shared<agent::process::ProcessGroups>()));
    // The match is exact: the newline that print adds must not be in the text.
    if (!result || result->text != "4") fail("the calculation did not print 4");
  }
}
// Wall time is measured because a child process's CPU time is not charged to this thread.
BENCHMARK(ThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

void DirectRuntime(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/usr/bin/python3", "-I", "-S", "-c", "print(4)", nullptr};
  const char* envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv),
                      const_cast<char**>(envp)) != 0)
      fail("cannot start python3");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first and death
    // by a signal also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("python3 failed");
  }
  ::posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(DirectRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
