/*
 * Drives agent turns from a single coroutine loop that keeps at most one turn in `job_`. Each pass
 * takes a snapshot of the settings, publishes the status, waits in `next_event` for one event and
 * hands it to the matching handler. A turn runs as its own coroutine and reports back through
 * `Turn::done`, which the loop watches or, when cancelling, waits for. Back-off count, due time
 * and current job belong to the loop; status, workflow and console are shared, and their mutexes
 * are taken one after the other, never nested.
 */
#include "agent/scheduler/scheduler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "agent/runtime_control.hpp"
#include "agent/detection/detect.hpp"
#include "agent/runner/cli_runner.hpp"

namespace agent::scheduler {
namespace {

namespace asio = boost::asio;
using runner::Outcome;
using runner::RunResult;

// Turns of these two kinds get no console run and leave the back-off, the due time and the last
// result untouched.
bool staging(Intent intent) { return intent == Intent::take_describe || intent == Intent::make_setup; }

// Enabled, not paused, not testing, a program selected, and an account selected or the program's
// kind not among the failed sign-ins.
bool may_run(const Settings& settings) { return settings.cli && !runs_blocked(settings); }

// A `live` run from the queue falls through to "manual"; one started by the timer gets "schedule"
// from `on_due` instead.
const char* label_for(Intent intent) {
  if (intent == Intent::chat || intent == Intent::preview) return "chat";
  if (intent == Intent::apply) return "apply";
  return "manual";
}

// The task of one turn: its result arrives on `done` (always, also when it fails or is aborted).
struct Turn {
  asio::cancellation_signal signal;
  // Empty until the turn has ended, so a value here means both "finished" and "how".
  util::async::Watch<std::optional<RunResult>> done{std::nullopt};
};

// A started turn.
struct RunJob {
  RunIntent intent;
  std::optional<accounts::Scope> scope;
  std::optional<detection::DetectedCli> program;
  std::shared_ptr<Turn> task;
  // Empty for staging turns, which are not shown on the console.
  std::optional<std::uint64_t> console_run;
};

// Settings, generation and the shared pointers are taken by value so that the coroutine owns them;
// `clock` is a reference and must outlive the turn.
asio::awaitable<void> turn_task(std::shared_ptr<runner::RunAgent> runner, Settings settings,
                                process::Generation generation,
                                std::optional<std::uint64_t> console_run,
                                util::async::Clock& clock, std::shared_ptr<Turn> turn) {
  using namespace asio::experimental::awaitable_operators;
  // Preset so that a turn that throws, or is aborted, still has a result to send.
  RunResult result{"Agent task failed", Outcome::Failed};
  try {
    // The first branch to finish cancels the other, and `||` resumes only when both have ended;
    // index 0 means the runner beat the 180 s limit.
    auto ended = co_await (runner->run_console(std::move(settings), std::move(generation), console_run) ||
                           clock.sleep_for(kTurnLimit));
    if (ended.index() == 0) {
      result = std::get<0>(std::move(ended));
    } else {
      result = {"Agent exceeded 3 minute timeout; process tree killed", Outcome::Timeout};
    }
  } catch (...) {
  }
  // Has to be reached on every path: `cancel_current` waits for this value without a time limit of
  // its own.
  turn->done.send(std::optional<RunResult>(std::move(result)));
}

class Loop {
 public:
  Loop(std::shared_ptr<RuntimeControl> control, std::shared_ptr<runner::RunAgent> runner,
       util::async::Clock& clock)
      : control_(std::move(control)), runner_(std::move(runner)), clock_(clock),
        settings_rx_(control_->subscribe_settings()), queue_rx_(control_->subscribe_queue()),
        generation_(0) {}

  asio::awaitable<void> run();

 private:
  enum class Event { settings, job_end, queued, due, closed };

  asio::awaitable<Event> next_event(bool schedulable);
  asio::awaitable<void> on_settings_change();
  // Aborts the current turn, waits until its task has ended and drops it.
  asio::awaitable<void> cancel_current();
  void on_job_end();
  void on_queued(const Settings& iteration);
  void on_due(const Settings& iteration);
  RunJob launch(Settings settings, const char* label);
  void drop(RunJob job);
  // Takes the workflow mutex itself, so it must not be called with that mutex held.
  bool live_ready() {
    std::lock_guard lock(control_->workflow_mutex());
    return control_->workflow().live_ready();
  }

  std::shared_ptr<RuntimeControl> control_;
  std::shared_ptr<runner::RunAgent> runner_;
  util::async::Clock& clock_;
  util::async::Watch<Settings>::Receiver settings_rx_;
  util::async::Watch<std::optional<workflow::QueuedRun>>::Receiver queue_rx_;
  // Each turn gets a subscription to this counter, which is separate from `Settings::generation`;
  // it rises when a settings event is handled.
  util::async::Watch<std::uint64_t> generation_;
  std::uint64_t generation_value_ = 0;
  // Stays within 0 to 3: a usage limit adds one, a success resets it, other outcomes leave it
  // alone.
  int failures_ = 0;
  // Kept across passes, so that a queued run or a finished turn does not by itself restart the
  // wait.
  util::async::Clock::time_point due_;
  std::optional<RunJob> job_;
  bool queue_unseen_ = true;  // a run queued before the loop started is taken up at once
  asio::any_io_executor executor_;
};

// Ends only by cancellation; it stands in for a branch of `||` that must not win.
asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Loop::Event> Loop::next_event(bool schedulable) {
  using namespace asio::experimental::awaitable_operators;
  if (queue_unseen_) {
    queue_unseen_ = false;
    co_return Event::queued;
  }
  // The wait uses copies of the receivers. The loop's own settings receiver is advanced in `run`,
  // the queue's in `on_queued`.
  auto settings_rx = settings_rx_;
  auto queue_rx = queue_rx_;
  std::optional<util::async::Watch<std::optional<RunResult>>::Receiver> job_rx;
  if (job_) job_rx = job_->task->done.subscribe();
  // A result that is already there goes first, so a finished turn is recorded with its real
  // outcome.
  if (job_rx && *job_rx->borrow()) co_return Event::job_end;
  auto job_branch = [](auto rx) -> asio::awaitable<void> {
    if (!rx) co_await never();
    // Looks at the value before waiting, so a result sent before this branch starts is not missed.
    for (;;) {
      if (*rx->borrow()) co_return;
      co_await rx->changed();
    }
  };
  auto due_branch = [](util::async::Clock& clock, bool on,
                       util::async::Clock::time_point due) -> asio::awaitable<void> {
    // Switched off while no strategy run is possible; otherwise a due time in the past would end
    // the wait at once.
    if (!on) co_await never();
    co_await clock.sleep_until(due);
  };
  // The indexes follow the order of the branches below: 0 settings, 1 job, 2 queue, 3 due. A false
  // `bool` means that the channel has closed.
  std::variant<bool, std::monostate, bool, std::monostate> ended;
  try {
    ended = co_await (settings_rx.changed() || job_branch(job_rx) || queue_rx.changed() ||
                      due_branch(clock_, schedulable, due_));
  } catch (const asio::multiple_exceptions& several) {
    // Unpacks the combined exception so that the caller sees the first original one.
    std::rethrow_exception(several.first_exception());
  }
  switch (ended.index()) {
    case 0:
      if (!std::get<0>(ended)) co_return Event::closed;
      co_return Event::settings;
    case 1: co_return Event::job_end;
    case 2:
      if (!std::get<2>(ended)) co_return Event::closed;
      queue_rx_ = queue_rx;  // its new value is read (and marked seen) by the handler
      co_return Event::queued;
    default: co_return Event::due;
  }
}

asio::awaitable<void> Loop::run() {
  executor_ = co_await asio::this_coro::executor;
  // The first strategy run comes 600 s after the start, not at once.
  due_ = clock_.now() + kBaseInterval;
  for (;;) {
    // The handlers compare this snapshot's generation with the current one to notice a change made
    // during the wait.
    const Settings iteration = *settings_rx_.borrow_and_update();
    Settings strategy = iteration;
    // The timer only starts live runs, so whether one is possible is judged with that intent,
    // whatever the published settings carry.
    strategy.intent = RunIntent{Intent::live, 0};
    strategy = control_->settings_for_intent(strategy);
    const bool schedulable = (!runner_->requires_mandate() || live_ready()) && may_run(strategy) &&
                             !strategy.assets.empty();
    {
      std::lock_guard lock(control_->status_mutex());
      auto& status = control_->status();
      status.running = job_.has_value();
      status.next_run = schedulable ? std::optional(due_) : std::nullopt;
      status.backing_off = failures_ != 0;
    }
    const Event event = co_await next_event(schedulable);
    switch (event) {
      case Event::closed:
        // Waits for the turn to end before the loop and its members go away.
        co_await cancel_current();
        co_return;
      case Event::settings: co_await on_settings_change(); break;
      case Event::job_end: on_job_end(); break;
      case Event::queued: on_queued(iteration); break;
      case Event::due: on_due(iteration); break;
    }
  }
}

asio::awaitable<void> Loop::on_settings_change() {
  {
    std::lock_guard lock(control_->status_mutex());
    control_->status().interactive = false;
  }
  // Sent before the abort, so the running turn's subscription already holds the new number when it
  // is cancelled.
  generation_.send(++generation_value_);
  co_await cancel_current();
  // Counts afresh from now but keeps the back-off: after one usage limit the next run is 1200 s
  // away, not 600 s.
  due_ = clock_.now() + delay_for(failures_);
}

asio::awaitable<void> Loop::cancel_current() {
  if (!job_) co_return;
  // Taken out of `job_` first, so the loop holds no current job while this coroutine is suspended
  // below.
  auto job = std::move(*job_);
  job_.reset();
  job.task->signal.emit(asio::cancellation_type::terminal);
  auto rx = job.task->done.subscribe();
  while (!*rx.borrow()) co_await rx.changed();
  // Whatever result the aborted turn sent is ignored; `drop` records it as cancelled.
  drop(std::move(job));
}

void Loop::on_job_end() {
  auto job = std::move(*job_);
  job_.reset();
  // Needs a current job whose result has arrived, which the `job_end` event guarantees.
  const RunResult result = **job.task->done.borrow();
  if (!staging(job.intent.kind) && job.console_run) {
    const auto console = control_->console();
    std::lock_guard lock(console->mutex);
    // The real outcome must be passed on before `drop` below, which reports `Cancelled` for the
    // same run.
    console->console.finish(*job.console_run, result.outcome);
  }
  {
    std::lock_guard lock(control_->workflow_mutex());
    control_->workflow().finish(job.intent, result.outcome);
  }
  if (staging(job.intent.kind)) {
    if (result.outcome == Outcome::Authentication && job.program)
      control_->authentication_failed(job.program->kind);
  } else {
    const int before = failures_;
    if (result.outcome == Outcome::Success) failures_ = 0;
    if (result.outcome == Outcome::UsageLimit) failures_ = std::min(failures_ + 1, 3);
    const auto now = clock_.now();
    // Successive usage limits put the next run 1200, 2400, then 3600 s from now. A success after
    // back-off returns to 600 s. Without back-off a due time still ahead is kept, so a chat does
    // not postpone the strategy run.
    if (before != 0 || result.outcome == Outcome::UsageLimit) {
      due_ = now + delay_for(failures_);
    } else if (due_ <= now) {
      due_ = now + delay_for(failures_);
    }
    if (result.outcome == Outcome::Authentication && job.program) {
      // With an additional account the failure is reported for that account; without one it is
      // reported for the program's kind.
      if (job.scope) {
        control_->account_authentication_failed(job.scope->id, *job.program);
      } else {
        control_->authentication_failed(job.program->kind);
      }
    }
    std::lock_guard lock(control_->status_mutex());
    control_->status().last_result = std::string(runner::outcome_name(result.outcome));
    control_->status().debug_output = result.text;
  }
  drop(std::move(job));
}

void Loop::on_queued(const Settings& iteration) {
  const auto queued = *queue_rx_.borrow_and_update();
  // The channel also carries an empty value, which asks for nothing.
  if (!queued) return;
  Settings settings = iteration;
  settings.intent = queued->intent;
  settings = control_->settings_for_intent(settings);
  // Live runs and codes from 5 up, such as `apply`, need a mandate; chat (0), the staging kinds (1
  // and 2) and preview (4) do not.
  const bool mandate_needed = (queued->intent.kind == Intent::live ||
                               static_cast<int>(queued->intent.kind) >= 5) &&
                              runner_->requires_mandate();
  // The run must have been queued under the settings still in force. While another turn runs it is
  // refused, not kept for later.
  const bool starts = may_run(settings) && !job_ &&
                      queued->generation == iteration.generation &&
                      settings_rx_.borrow()->generation == iteration.generation &&
                      (!mandate_needed || live_ready());
  if (starts) {
    job_ = launch(std::move(settings), label_for(queued->intent.kind));
    return;
  }
  {
    std::lock_guard lock(control_->status_mutex());
    control_->status().interactive = false;
  }
  std::lock_guard lock(control_->workflow_mutex());
  // Closes the refused run in the workflow, since no turn will ever report its end.
  control_->workflow().finish(queued->intent, Outcome::Cancelled);
}

void Loop::on_due(const Settings& iteration) {
  // Moved on before the checks, so a skipped slot waits a full delay. With no back-off, a slot at
  // 600 s that finds a turn running is followed by one at 1200 s.
  due_ = clock_.now() + delay_for(failures_);
  if (job_) return;
  if (settings_rx_.borrow()->generation != iteration.generation) return;
  Settings strategy = iteration;
  strategy.intent = RunIntent{Intent::live, 0};
  strategy = control_->settings_for_intent(strategy);
  if (!may_run(strategy)) return;
  job_ = launch(std::move(strategy), "schedule");
}

RunJob Loop::launch(Settings settings, const char* label) {
  settings = control_->settings_for_intent(settings);
  // Copies what `on_job_end` needs later, because `settings` is moved into the turn below.
  RunJob job{settings.intent, settings.account, settings.cli,
             std::make_shared<Turn>(), std::nullopt};
  {
    std::lock_guard lock(control_->status_mutex());
    control_->status().running = true;
    control_->status().interactive = false;
  }
  if (!staging(settings.intent.kind)) {
    const auto console = control_->console();
    std::lock_guard lock(console->mutex);
    // The run number must exist before the turn is spawned, as it is passed to it.
    job.console_run = console->console.start(label);
  }
  // The turn runs on the loop's executor, so that aborting it is safe from here.
  asio::co_spawn(executor_, turn_task(runner_, std::move(settings), generation_.subscribe(),
                                      job.console_run, clock_, job.task),
                 asio::bind_cancellation_slot(job.task->signal.slot(), asio::detached));
  return job;
}

// Both callers come here after the turn has delivered its result, so only the records remain to be
// closed.
void Loop::drop(RunJob job) {
  job.task->signal.emit(asio::cancellation_type::terminal);
  {
    std::lock_guard lock(control_->workflow_mutex());
    control_->workflow().finish(job.intent, Outcome::Cancelled);
  }
  if (job.console_run) {
    const auto console = control_->console();
    std::lock_guard lock(console->mutex);
    console->console.finish(*job.console_run, Outcome::Cancelled);
  }
}

}  // namespace

std::chrono::seconds delay_for(int failures) {
  switch (failures) {
    case 0: return kBaseInterval;
    case 1: return std::chrono::seconds(1200);
    case 2: return std::chrono::seconds(2400);
    // Doubling would give 4800 s here; the delay is capped at one hour.
    default: return std::chrono::seconds(3600);
  }
}

asio::awaitable<void> schedule(std::shared_ptr<RuntimeControl> control,
                               std::shared_ptr<runner::RunAgent> runner, util::async::Clock& clock) {
  Loop loop(std::move(control), std::move(runner), clock);
  co_await loop.run();
}

asio::awaitable<void> run(std::shared_ptr<RuntimeControl> control,
                          std::shared_ptr<runner::RunAgent> runner, util::async::Clock& clock) {
  // Detection finishes before the loop is built, so the loop's first snapshot is taken after the
  // controller has been told of the programs.
  const auto detected = co_await detection::detect_installed();
  control->update_detection_mode({detected.begin(), detected.end()}, false);
  co_await control->refresh_account_detection();
  co_await schedule(std::move(control), std::move(runner), clock);
}

}  // namespace agent::scheduler
