// Describing a subscription or a policy in words, with the real agent control whose set-up run the
// test plays: the run proposes (the test stages a proposal and ends the run), hangs (nothing comes
// within 181 seconds of the manual clock) or cannot start (the control is busy).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "agent/agent_control.hpp"
#include "agent/rfq/setup/context.hpp"
#include "lane_b/make/local_fixture.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;
using local_test::at;
using local_test::Reply;
using types::ErrorCode;
using types::HandlingMode;
namespace sentence = types::sentence;
namespace setup = agent::rfq::setup;

// A program that is found, signed in and tested, which is what the control needs to settle on it
// in SetUp. The version is one for which facts_test.cpp expects a certified profile.
agent::detection::DetectedCli codex() {
  using agent::detection::CliKind;
  auto cli = agent::detection::DetectedCli::initial(CliKind::codex, "/usr/bin/codex");
  cli.found = true;
  cli.version = "codex-cli 0.164.0";
  cli.auth_method = agent::detection::AuthMethod::subscription;
  cli.set_status(agent::detection::AuthStatus::signedIn);
  cli.test_verified = true;
  return cli;
}

// Plays the agent's side of a set-up run. A test starts describe in the background, waits for the
// run's context with started, then proposes, pauses or lets time pass, and finally reads the reply
// from the future.
class Describe : public local_test::LocalActions {
 protected:
  void SetUp() override {
    // The session and the control share one manual clock, so a single advance moves both sides of
    // the wait.
    session.with_monotonic_clock(clock);
    control = agent::AgentControl::create(nullptr, clock);
    ASSERT_TRUE(control->save_configuration(
        {{agent::configuration::Selection::cli_default(agent::detection::CliKind::codex)},
         agent::detection::CliKind::codex}));
    control->detected_programs().push_back(codex());
    control->update_catalog(std::vector<std::string>{"BTCUSDT", "ETHUSDT"});
    control->set_enabled(true);
    // Restoring comes last, once the saved choice, the detected program, the catalog and the
    // enabled flag are in place. The assertion after it confirms that a program was really chosen.
    control->restore_configured_agent();
    ASSERT_TRUE(control->current_settings().cli.has_value());
    apply_settings();
  }

  // The describe action, based on the current revision, running in the background.
  std::future<Reply> describe_later(types::Input input) {
    // The revision is read here, at the time of the call, so an action done while the run works
    // leaves this request behind. The lambda captures nothing and takes parameters instead: those
    // are copied into the coroutine, whereas captures would die with the temporary lambda before
    // the coroutine ends.
    return boost::asio::co_spawn(
        runtime.strand(),
        [](Session s, util::async::Runtime* r, types::Request request, Facts f,
           std::shared_ptr<agent::AgentControl> c) -> boost::asio::awaitable<Reply> {
          co_return co_await s.describe(*r, std::move(request), std::move(f), std::move(c));
        }(session, &runtime, types::Request{"acct", at(std::move(input), revision())}, facts, control),
        boost::asio::use_future);
  }
  Reply describe(types::Input input) { return describe_later(std::move(input)).get(); }

  // The set-up run's context once the control has taken it.
  std::shared_ptr<setup::Context> started() {
    std::shared_ptr<setup::Context> context;
    // The run is queued on another thread, so this polls. If it never appears the result is null
    // and a failure is recorded, which is why callers assert on the context before using it.
    EXPECT_TRUE(lane_b_test::eventually([&] {
      context = taken();
      return context != nullptr;
    }));
    return context;
  }
  // The context of the queued set-up run, as the workflow holds it.
  std::shared_ptr<setup::Context> taken() {
    const auto queued = *control->subscribe_queue().borrow();
    // An empty queue or a run of another kind gives null, which also lets the refusal test prove
    // that nothing was queued.
    if (!queued || queued->intent.kind != agent::Intent::make_setup) return nullptr;
    // The workflow is shared with the control's own threads and may be read only under its mutex.
    // The shared pointer returned stays valid after the lock is released.
    const std::lock_guard lock(control->workflow_mutex());
    auto found = control->workflow().make_setup(queued->intent.id);
    return found ? *found : nullptr;
  }
  // The proposal has to be staged before the run is finished, because finishing releases the
  // waiting describe, which then looks for what was staged.
  static void propose(setup::Context& context, setup::Proposal proposal) {
    ASSERT_TRUE(context.stage(std::move(proposal)));
    context.finish(agent::runner::Outcome::Success);
  }
  // A subscription applied with `mode` as its override; its id.
  std::string applied(std::optional<HandlingMode> mode) {
    done(types::StageSubscription{0, std::nullopt, local_test::draft(mode)});
    const std::string id = cached().subscriptions.begin()->first;
    // Applying names the draft's own revision, so it has to be read back after the staging above.
    // Taking the first entry as the id relies on no other subscription being stored.
    done(types::ApplySubscription{0, *cached().subscriptions.at(id).draft_revision, id});
    return id;
  }

  util::async::ManualClock clock;
};

TEST_F(Describe, RefusalsComeBeforeAnyRunStartsAndLeaveTheStoreAlone) {
  const std::string id = applied(std::nullopt);
  // before puts the obstacle in place, and revision_shift is added to the current revision: 0 for
  // a request that is up to date, 1 for one that does not match.
  struct Case {
    std::string name;
    types::Input input;
    std::function<void()> before;
    std::uint64_t revision_shift;
    types::MakeError error;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"a blank text", types::DescribePolicy{0, "  \n "}, nothing, 0, types::invalid_input()},
      {"a stale revision", types::DescribePolicy{0, "Tight BTC digitals"}, nothing, 1,
       types::MakeError(ErrorCode::staleRevision, sentence::kStaleDescribe)},
      {"an unknown subscription", types::DescribeSubscription{0, std::string(32, 'e'), "Only BTC"}, nothing, 0,
       types::MakeError(ErrorCode::notFound, sentence::kNotFound)},
      {"making not allowed", types::DescribeSubscription{0, id, "Only BTC"},
       [&] { facts.capabilities->make_allowed = false; }, 0,
       types::MakeError(ErrorCode::unavailable, sentence::kUnavailable)},
      {"a run that cannot start", types::DescribePolicy{0, "Tight BTC digitals"},
       [&] {
         // Marking the control as interactive makes it busy. The loop does not undo this, so the
         // case has to stay last.
         const std::lock_guard lock(control->status_mutex());
         control->status().interactive = true;
       },
       0, types::MakeError(ErrorCode::unavailable, sentence::kSetupUnavailable)},
  };
  // The stored file is read once before the loop, so a write by any of the refused requests would
  // show in the comparison.
  const auto bytes = local_test::read_bytes(store_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capabilities are opened again for each case, because the case where making is not allowed
    // closes them.
    facts.capabilities = local_test::open_capabilities();
    c.before();
    // The zero in the inputs is only filled in here, where at puts in the revision the case calls
    // for.
    auto input = at(c.input, revision() + c.revision_shift);
    auto reply = runtime.block_on(session.describe(runtime, types::Request{"acct", input}, facts, control));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(taken(), nullptr);
    EXPECT_EQ(local_test::read_bytes(store_path()), bytes);
  }
}

TEST_F(Describe, AProposedSubscriptionIsStagedWithTheModeOverrideItHad) {
  const std::string id = applied(HandlingMode::automatic);
  auto replying = describe_later(types::DescribeSubscription{0, id, "Only BTC digitals, small"});
  auto context = started();
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->policy());
  EXPECT_EQ(context->description(), "Only BTC digitals, small");
  // The run is told the revision the description was based on, and staging later holds the
  // proposal to it.
  EXPECT_EQ(context->revision(), revision());
  // This draft carries no mode override of its own. The automatic mode found on the staged draft
  // therefore comes from the existing subscription, so describing it again does not silently
  // change how its quotes are handled.
  auto proposal = local_test::draft();
  proposal.description = "Only BTC digitals, small";
  propose(*context, proposal);
  auto reply = replying.get();
  ASSERT_TRUE(reply) << reply.error().message;
  const auto& record = cached().subscriptions.at(id);
  ASSERT_TRUE(record.draft);
  EXPECT_EQ(record.draft->description, "Only BTC digitals, small");
  EXPECT_EQ(record.draft->mode_override, HandlingMode::automatic);
  EXPECT_EQ(reply->revision, revision());
}

TEST_F(Describe, ANewSubscriptionOrAPolicyIsStagedAsADraftWithoutOverride) {
  const std::size_t before = session.shared().bound->saved.subscriptions.size();
  auto replying = describe_later(types::DescribeSubscription{0, std::nullopt, "BTC digitals"});
  auto context = started();
  ASSERT_TRUE(context);
  // The proposal asks for automatic handling, but a new subscription has no earlier override to
  // keep, so the request is dropped. A run cannot grant itself automatic handling this way.
  propose(*context, local_test::draft(HandlingMode::automatic));
  auto reply = replying.get();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(cached().subscriptions.size(), before + 1);
  const auto& record = cached().subscriptions.begin()->second;
  ASSERT_TRUE(record.draft);
  EXPECT_FALSE(record.draft->mode_override);

  {
    // While this flag is set a new run is refused, as the last refusal case shows, so it is
    // cleared under its mutex before the second describe.
    const std::lock_guard lock(control->status_mutex());
    control->status().interactive = false;  // the run is over
  }
  replying = describe_later(types::DescribePolicy{0, "A tight BTC digital edge"});
  context = started();
  // The first run's context may still be the queued one, so started can return it again. Waiting
  // for a context that reports a policy makes sure the proposal goes to the second run.
  ASSERT_TRUE(lane_b_test::eventually([&] { return taken() != nullptr && taken()->policy(); }));
  context = taken();
  propose(*context, setup::PolicyText{local_test::policy()});
  reply = replying.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->policy.draft);
}

// The run delivered, but the user paused the agent meanwhile.
TEST_F(Describe, AnAgentPausedAfterProposingStagesNothing) {
  const std::uint64_t before = revision();
  auto replying = describe_later(types::DescribePolicy{0, "A tight BTC digital edge"});
  auto context = started();
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->stage(setup::PolicyText{local_test::policy()}));
  // The pause falls between staging and finishing, so a complete proposal exists. It is still
  // thrown away: the reply is unavailable and the revision does not move.
  control->pause();
  context->finish(agent::runner::Outcome::Success);
  auto reply = replying.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), types::MakeError(ErrorCode::unavailable, sentence::kUnavailable));
  EXPECT_EQ(revision(), before);
}

TEST_F(Describe, ARunStillWorkingAfter181SecondsIsCancelledAndNothingIsStaged) {
  const std::uint64_t before = revision();
  auto replying = describe_later(types::DescribePolicy{0, "A tight BTC digital edge"});
  auto context = started();
  ASSERT_TRUE(context);
  // The limit counts from the moment the action begins to wait. Advancing the clock earlier would
  // only shift that start, so the action is first given real time to get there.
  std::this_thread::sleep_for(200ms);  // the action is waiting for the run
  // At 180 seconds the limit is one second away, and the reply must still be open after a real
  // wait of 300 ms. Two more seconds make 182 and pass it.
  clock.advance(180s);
  EXPECT_EQ(replying.wait_for(300ms), std::future_status::timeout);
  clock.advance(2s);
  auto reply = replying.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), types::MakeError(ErrorCode::unavailable, sentence::kSetupIncomplete));
  // Cancelling also closes the run's scope, so a proposal that arrives late is turned away at the
  // context and cannot reach the store.
  EXPECT_FALSE(context->scope().is_active());
  EXPECT_FALSE(context->stage(setup::PolicyText{local_test::policy()}));
  EXPECT_EQ(revision(), before);
}

TEST_F(Describe, AProposalForAStoreThatMovedOnIsRefusedByTheStaging) {
  auto replying = describe_later(types::DescribePolicy{0, "A tight BTC digital edge"});
  auto context = started();
  ASSERT_TRUE(context);
  // This action raises the store's revision after describe has fixed its own. The proposal is then
  // staged against the older number and refused, so the user's newer change is not overwritten.
  done(types::SetGlobalMode{0, HandlingMode::approveQuotes});  // another action meanwhile
  const std::uint64_t moved = revision();
  propose(*context, setup::PolicyText{local_test::policy()});
  auto reply = replying.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, ErrorCode::staleRevision);
  EXPECT_EQ(revision(), moved);
  EXPECT_FALSE(cached().policy.draft);
}

}  // namespace
}  // namespace lane_b::make
