// The agent workflow as one object: binding, the snapshot, the chats and the inputs it takes, over
// a temporary folder and seeded through its own file and operations.

#include "agent/workflow/workflow.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/rfq/setup/context.hpp"
#include "agent/support/fake_services.hpp"
#include "agent/workflow/text.hpp"
#include "agent/workflow/workflow_file.hpp"
#include "asset_settings/registry.hpp"
#include "support/agent_workflow.hpp"

namespace agent::workflow {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Builds a log entry that is not truncated, so the tests state only what they vary.
ChatMessage message(std::uint64_t chat, std::uint64_t turn, MessageRole role, std::string text) {
  return ChatMessage{chat, turn, role, std::move(text), false};
}

// Runs one Workflow over a temporary folder. Tests seed it with a record, change it through its
// own operations, then look at saved(), the snapshot or the file's bytes.
class WorkflowTest : public ::testing::Test {
 protected:
  // Binds the workflow afresh to "acct-1" with `saved` as its file.
  void seed(const Saved& saved) { test_support::seed_workflow(flow, folder.path(), "acct-1", saved); }
  // The name is derived from the account id, so this is the file of "acct-1" only, whichever
  // account is bound at the time.
  std::filesystem::path file() const { return folder.path() / workflow_file_name("acct-1"); }
  // Gives an empty string when the file does not exist.
  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Parsing loses the order of the keys, so tests that care about order use snapshot_text()
  // directly.
  json snapshot() const { return json::parse(flow.snapshot_text()); }
  Names chat_ids() const {
    Names out;
    for (const auto& chat : flow.saved().conversations) out.push_back(std::to_string(chat.id));
    return out;
  }
  // Opens a chat, which becomes the active one, and returns its id. A failure is recorded and
  // gives 0, and the test carries on.
  std::uint64_t open_chat() {
    auto id = flow.new_conversation();
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
  // Starts a turn in the active chat and leaves it running; a test that needs it ended must call
  // finish() with the returned id.
  std::uint64_t start(std::string text) {
    auto id = flow.start_turn(text);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }

  // Declared before the workflow, so it is destroyed after it and the folder outlives its user.
  test_support::WorkflowFolder folder;
  Workflow flow;
};

// --- Binding ---------------------------------------------------------------------------------------

TEST_F(WorkflowTest, BindingBeforeConfiguringChangesNothing) {
  // The false return means that nothing was bound. It is not reported as an error.
  EXPECT_FALSE(flow.bind("acct-1"));
  EXPECT_EQ(flow.saved().revision, 0u);
  EXPECT_FALSE(flow.error());
  EXPECT_FALSE(flow.account_key());
}

TEST_F(WorkflowTest, TheSameAccountKeepsItsTurnsAnotherLoadsItsOwnFile) {
  Saved other = Saved::fresh();
  other.conversations[0].title = "Other desk";
  // Done only to put a file for "acct-2" on disk. The seed() that follows binds "acct-1", which is
  // the account the test begins with.
  test_support::seed_workflow(flow, folder.path(), "acct-2", other);
  seed(Saved::fresh());
  flow.update_catalog(Names{"BTCUSDT"});
  const auto turn = start("hello");
  // Binding the account already bound returns false and reloads nothing, so its running turn
  // survives.
  EXPECT_FALSE(flow.bind("acct-1"));
  ASSERT_EQ(flow.turns().all().size(), 1u);
  EXPECT_TRUE(flow.bind("acct-2"));
  EXPECT_TRUE(flow.turns().all().empty());
  EXPECT_FALSE(flow.catalog()) << "the next catalog is recorded afresh";
  EXPECT_EQ(flow.saved().conversations[0].title, "Other desk");
  // The turn counter carries over from one account to the next even though the turns themselves
  // are dropped.
  EXPECT_GT(start("again"), turn) << "turn ids never repeat";
}

TEST_F(WorkflowTest, ConfiguringAgainForgetsTheCapturedRepliesAndTheBindingButKeepsTheRest) {
  seed(Saved::fresh());
  flow.update_catalog(Names{"BTCUSDT"});
  const auto turn = start("Clear my sheet");
  // The reply carries a fenced sheet-withdraw block with JSON inside. It is captured here and
  // would be looked at when the turn ends.
  flow.plan_text(turn, "Withdrawing.\n```sheet-withdraw\n"
                       R"({"scope":"all_this_app","reason":"Clear the sheets"})" "\n```");
  const std::uint64_t revision = flow.saved().revision;

  // Configuring again with the same folder still drops the binding, so the account key goes while
  // the record, turns and catalog remain.
  flow.configure(folder.path());
  EXPECT_FALSE(flow.account_key());
  EXPECT_EQ(flow.saved().revision, revision) << "the document stays";
  ASSERT_EQ(flow.turns().all().size(), 1u) << "the turns stay";
  EXPECT_TRUE(flow.catalog()) << "the recorded catalog stays";
  // The reply was forgotten: the turn that ends now proposes no withdrawal.
  flow.finish(RunIntent{Intent::chat, turn}, runner::Outcome::Success);
  for (const auto& held : flow.turns().all()) EXPECT_FALSE(held.withdrawal_proposal);
  // The same account is bound afresh, from its file.
  EXPECT_TRUE(flow.bind("acct-1"));
  EXPECT_EQ(flow.account_key(), "acct-1");
}

TEST_F(WorkflowTest, WithoutAnAccountIdentityEveryChangeIsRefused) {
  flow.configure(folder.path());
  // Returns true because the binding did change, to one without an account. From then on the error
  // blocks the operations that follow, and no asset is effective.
  EXPECT_TRUE(flow.bind(std::nullopt));
  EXPECT_EQ(flow.error(), "Account identity unavailable; agent workflow is paused");
  EXPECT_EQ(flow.new_conversation().error(), "Account identity unavailable; agent workflow is paused");
  EXPECT_EQ(flow.start_turn("hello").error(), "Account identity unavailable; agent workflow is paused");
  EXPECT_FALSE(flow.live_ready());
  EXPECT_TRUE(flow.effective_assets().empty());
  // Saving limits clears the error but has no file to write.
  EXPECT_EQ(flow.set_limits(HardLimits{}).error(), "Account workflow unavailable");
}

TEST_F(WorkflowTest, TurnsAreRebuiltFromTheLog) {
  Saved saved = Saved::fresh();
  // Turn 7's question fell out of the log; chat 1 then holds 14 more turns.
  saved.messages.push_back(message(1, 7, MessageRole::assistant, "An answer without its question"));
  // Turns 8 to 21 make 14, and the newest ten are kept, so the list begins at 12. The next turn
  // gets 22, one past the highest id in the log.
  for (std::uint64_t turn = 8; turn < 22; ++turn) {
    saved.messages.push_back(message(1, turn, MessageRole::user, "Question " + std::to_string(turn)));
    saved.messages.push_back(message(1, turn, MessageRole::assistant, "Answer " + std::to_string(turn)));
  }
  seed(saved);
  const auto& turns = flow.turns().all();
  ASSERT_EQ(turns.size(), 10u);
  EXPECT_EQ(turns.front().id, 12u);
  EXPECT_EQ(turns.back().id, 21u);
  EXPECT_EQ(turns.back().user, "Question 21");
  EXPECT_EQ(turns.back().plan, "Answer 21");
  // Restored turns have a state of their own, so they are not mistaken for runs that are still
  // going.
  for (const auto& turn : turns) EXPECT_EQ(turn.state, TurnState::restored);
  EXPECT_EQ(start("next"), 22u);
}

TEST_F(WorkflowTest, AReplyWithoutItsQuestionIsNoTurnButKeepsItsId) {
  Saved lone = Saved::fresh();
  lone.messages.push_back(message(1, 7, MessageRole::assistant, "An answer without its question"));
  seed(lone);
  EXPECT_TRUE(flow.turns().all().empty());
  // The id counts as used even though no turn is built from it. Handing out 7 again would give a
  // new question the same id as the old answer.
  EXPECT_EQ(flow.turns().last_turn_id(), 7u);
  EXPECT_EQ(start("next"), 8u);
}

TEST_F(WorkflowTest, ASetUpRunWhoseContextWasReplacedHasEnded) {
  const auto first = rfq::setup::Context::create(1, true, "A policy", {}, {}, {});
  const auto second = rfq::setup::Context::create(1, true, "Another policy", {}, {}, {});
  EXPECT_EQ(flow.replace_make_setup(first), nullptr);
  // The replaced context is handed back to the caller, and from then on its id finds nothing.
  EXPECT_EQ(flow.replace_make_setup(second), first);
  EXPECT_EQ(flow.make_setup(first->setup_id()).error(), "Make setup scope ended");
  EXPECT_EQ(flow.make_setup(second->setup_id()).value(), second);
  // The prompt call has no failure result of its own here; it answers with an object holding the
  // error. The nested braces make a JSON object with one key, not an array.
  EXPECT_EQ(flow.prompt_context(RunIntent{Intent::make_setup, first->setup_id()}),
            json({{"error", "Make setup scope ended"}}));
  EXPECT_EQ(flow.prompt_context(RunIntent{Intent::take_describe, 5}), json({{"error", "Take draft scope ended"}}));
  // A binding ends the stored context.
  seed(Saved::fresh());
  EXPECT_EQ(flow.make_setup(second->setup_id()).error(), "Make setup scope ended");
  // The test still holds the context by shared pointer, so it can see that the binding ended the
  // scope and did not merely forget the context.
  EXPECT_FALSE(second->scope().is_active());
}

TEST_F(WorkflowTest, ATakeCompileRunGetsItsCompilesPromptAndSettlesItWithItsOutcome) {
  const auto first = std::make_shared<agent_test::FakeCompile>(5);
  EXPECT_EQ(flow.replace_take_compile(first), nullptr);
  // The run's number must equal the stored compile's number, 5 in both, for the prompt to be
  // found.
  const json prompt = flow.prompt_context(RunIntent{Intent::take_describe, 5});
  EXPECT_EQ(prompt, first->prompt());
  EXPECT_EQ(prompt["draft_id"], "draft-1");
  ASSERT_TRUE(first->started());
  // Once a newer compile is stored, the older run has neither a context nor a say in its compile.
  const auto newer = std::make_shared<agent_test::FakeCompile>(6);
  EXPECT_EQ(flow.replace_take_compile(newer), first);
  EXPECT_EQ(flow.prompt_context(RunIntent{Intent::take_describe, 5}), json({{"error", "Take draft scope ended"}}));
  // Run 5 finishes after compile 6 took its place. The numbers no longer match, so the first
  // compile stays running and is not settled by a late outcome.
  flow.finish(RunIntent{Intent::take_describe, 5}, runner::Outcome::Success);
  EXPECT_EQ(first->snapshot().status, lane_b::compile::Status::running);

  struct Case {
    runner::Outcome outcome;
    lane_b::compile::Status status;
  };
  std::uint64_t number = 10;
  for (const auto& [outcome, status] : {Case{runner::Outcome::Success, lane_b::compile::Status::failed},  // nothing staged
                                        Case{runner::Outcome::Failed, lane_b::compile::Status::failed},
                                        Case{runner::Outcome::Timeout, lane_b::compile::Status::failed},
                                        Case{runner::Outcome::Cancelled, lane_b::compile::Status::cancelled}}) {
    // Every outcome gets a new compile, numbered 11 to 14, and the run intent uses the same number
    // so that finish() reaches it.
    const auto compile = std::make_shared<agent_test::FakeCompile>(++number);
    flow.replace_take_compile(compile);
    ASSERT_TRUE(compile->started());
    flow.finish(RunIntent{Intent::take_describe, number}, outcome);
    EXPECT_EQ(compile->snapshot().status, status) << runner::outcome_name(outcome);
    // However the run ends, its scope ends with it, so nothing can go on working under a settled
    // compile.
    EXPECT_FALSE(compile->scope().is_active()) << runner::outcome_name(outcome);
  }
}

// --- Snapshot --------------------------------------------------------------------------------------

TEST_F(WorkflowTest, AFreshSnapshotThenTheFirstLimits) {
  seed(Saved::fresh());
  json view = snapshot();
  // The raw text is checked in three stretches, start, middle and end, which pins the order of the
  // keys while the values between them are left open.
  const std::string text = flow.snapshot_text();
  EXPECT_TRUE(text.starts_with(R"({"assetReviewCount":0,"withdrawnByYou":[],"withdrawalRevision":0,"conversations":[{"selection":null,"id":1,"title":"New chat",)"))
      << text;
  EXPECT_NE(text.find(R"("running":false,"hasUnappliedPreview":false}],"runningConversationId":null,"conversationId":1,"mandateVersions":[],"messages":[],"needsInitialLimits":true,"mandate":null,"limits":)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("riskMonitorAvailable":false,"revision":0,"turns":[],"error":null})")) << text;
  EXPECT_EQ(view["conversations"].size(), 1u);

  // The first saved limits move the revision from 0 to 1 and end the request for initial limits.
  ASSERT_TRUE(flow.set_limits(HardLimits{{"BTCUSDT"}, {{"BTCUSDT", 2}}, assets::AllowedAssetMode::selected}));
  view = snapshot();
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(view["needsInitialLimits"], false);
}

TEST_F(WorkflowTest, AnUnreadableFileShowsTheSafeReset) {
  std::filesystem::create_directories(folder.path());
  // The temporary stream closes at the end of this statement, so the text is on disk before bind()
  // reads it.
  std::ofstream(file()) << "{not a workflow";
  flow.configure(folder.path());
  // Binding still succeeds with an unreadable file. The workflow then runs on the safe reset,
  // which explains revision 1 and no request for initial limits, and shows the error.
  ASSERT_TRUE(flow.bind("acct-1"));
  const json view = snapshot();
  EXPECT_EQ(view["needsInitialLimits"], false);
  EXPECT_EQ(view["error"], "Saved agent settings couldn't be read. Reset to start fresh.");
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(file_bytes(), "{not a workflow") << "left alone until the next successful write";
}

TEST_F(WorkflowTest, TheActiveChatChoosesMessagesAndTurns) {
  seed(Saved::fresh());
  start("In the first chat");
  // The new chat becomes active, so the next start() goes there while the first chat's turn is
  // still running.
  const auto second = open_chat();
  start("In the second chat");
  json view = snapshot();
  EXPECT_EQ(view["conversationId"], second);
  ASSERT_EQ(view["messages"].size(), 1u);
  EXPECT_EQ(view["messages"][0]["text"], "In the second chat");
  ASSERT_EQ(view["turns"].size(), 1u);
  EXPECT_EQ(view["turns"][0]["user"], "In the second chat");
  // Only the active chat changes; messages and turns of both chats are kept, and the snapshot
  // picks those of the active one.
  ASSERT_TRUE(flow.switch_conversation(1));
  view = snapshot();
  EXPECT_EQ(view["messages"][0]["text"], "In the first chat");
  EXPECT_EQ(view["turns"][0]["user"], "In the first chat");
  EXPECT_EQ(view["conversations"].size(), 2u);
  EXPECT_EQ(view["runningConversationId"], 1) << "both turns run; the first chat comes first";
}

TEST_F(WorkflowTest, SavingTheMakerRiskPolicyMakesAStagedPreviewStale) {
  seed(test_support::saved_with({"BTCUSDT"}, false));
  flow.update_catalog(Names{"BTCUSDT"});
  const auto turn = flow.preview("Quote BTC");
  ASSERT_TRUE(turn) << turn.error();
  Preview staged;
  staged.assets = {{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.02, 1}};
  staged.reason = "Quote BTC";
  // A preview belongs to the revision it was made at. It counts as current only while the settings
  // have not moved on.
  staged.revision = flow.saved().revision;
  ASSERT_TRUE(flow.set_preview(*turn, staged));
  flow.finish(RunIntent{Intent::preview, *turn}, runner::Outcome::Success);
  EXPECT_EQ(snapshot()["turns"][0]["previewStale"], false);
  EXPECT_EQ(snapshot()["conversations"][0]["hasUnappliedPreview"], true);
  // The same policy is saved back, so the values do not change. The revision does, and that alone
  // makes the preview stale.
  ASSERT_TRUE(flow.set_maker_risk(flow.saved().maker_risk, flow.saved().revision));
  EXPECT_EQ(snapshot()["turns"][0]["previewStale"], true);
}

TEST_F(WorkflowTest, UnreadableAssetSettingsAreTheSnapshotsError) {
  seed(Saved::fresh());
  auto registry = std::make_shared<asset_settings::Registry>(folder.path() / "data", "real");
  const auto path = registry->path("acct-1").value();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "not json";
  // Takes the sentence from the registry itself, so the test checks that it is passed on unchanged
  // and not how it is worded.
  const std::string unreadable = registry->load("acct-1").error();
  flow.configure_asset_settings(registry);
  const json view = snapshot();
  EXPECT_EQ(view["error"], unreadable);
  EXPECT_EQ(view["assetReviewCount"], 0);
  // The settings error blocks changes as well as showing in the snapshot, and the workflow does
  // not count as ready for live use.
  EXPECT_EQ(flow.new_conversation().error(), unreadable);
  EXPECT_FALSE(flow.live_ready());
}

// --- Chats -----------------------------------------------------------------------------------------

TEST_F(WorkflowTest, EightChatsAtMost) {
  seed(Saved::fresh());
  // The fresh record already has one chat. Six more make seven, and the next call opens the
  // eighth.
  for (int i = 0; i < 6; ++i) open_chat();
  const auto eighth = open_chat();
  EXPECT_EQ(flow.saved().active_conversation_id, eighth);
  EXPECT_EQ(flow.saved().conversations.size(), 8u);
  EXPECT_EQ(flow.new_conversation().error(), "Eight chats are open. Close a chat before starting another.");
  EXPECT_EQ(flow.saved().conversations.size(), 8u);
}

TEST_F(WorkflowTest, ClosingChats) {
  seed(Saved::fresh());
  // The only chat: a fresh one takes its place.
  ASSERT_TRUE(flow.close_conversation(1, false));
  EXPECT_EQ(chat_ids(), Names{"2"});
  EXPECT_EQ(flow.saved().active_conversation_id, 2u);
  EXPECT_EQ(flow.saved().conversations[0].title, "New chat");

  // The active one of three: the last remaining becomes active.
  const auto third = open_chat();
  const auto fourth = open_chat();
  start("A question in the fourth chat");
  // The turn just started is still running, so closing without confirmation is refused and the
  // chat stays.
  EXPECT_EQ(flow.close_conversation(fourth, false).error(),
            "Confirm closing this chat: it has an unapplied preview or a run in progress.");
  ASSERT_TRUE(flow.switch_conversation(third));
  ASSERT_TRUE(flow.close_conversation(2, false));
  EXPECT_EQ(flow.saved().active_conversation_id, third) << "an inactive chat closes alone";
  // Chats 2 and 3 are gone now, so the active place falls to the fourth, the only one left.
  ASSERT_TRUE(flow.close_conversation(third, false));
  EXPECT_EQ(flow.saved().active_conversation_id, fourth);
  // Closing the running chat takes its messages out of the log and its turns out of memory.
  ASSERT_EQ(flow.saved().messages.size(), 1u);
  const auto fifth = open_chat();
  // The true argument confirms the close, which gets past the refusal seen earlier. The fifth chat
  // was opened first, so one remains and no replacement is created.
  ASSERT_TRUE(flow.close_conversation(fourth, true));
  EXPECT_TRUE(flow.saved().messages.empty());
  EXPECT_TRUE(flow.turns().all().empty());
  EXPECT_EQ(chat_ids(), Names{std::to_string(fifth)});
  // Confirming does not help with an id that no chat has.
  EXPECT_EQ(flow.close_conversation(99, true).error(), "Chat unavailable");
}

TEST_F(WorkflowTest, RenamingCleansTheTitle) {
  seed(Saved::fresh());
  struct Case {
    std::string title;
    std::string stored;  // empty: refused with `refusal`
    std::string refusal;
  };
  const std::string long_text(49, 'x');
  const Case cases[] = {
      {"  Morning   desk\nplan ", "Morning desk plan", ""},
      {"Hedges\tfor  BTC", "Hedges for BTC", ""},
      {"   ", "", "Use 1\u201348 characters without terminal controls"},
      {long_text, "", "Use 1\u201348 characters without terminal controls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A full copy, so a refused rename can be shown to have changed nothing anywhere in the
    // record.
    const auto before = flow.saved();
    const auto renamed = flow.rename_conversation(1, c.title);
    if (c.stored.empty()) {
      EXPECT_EQ(renamed.error(), c.refusal);
      EXPECT_EQ(flow.saved(), before);
    } else {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(flow.saved().conversations[0].title, c.stored);
      // Renaming marks the chat as started, which goes with the rule that a later first message
      // does not replace the user's title.
      EXPECT_TRUE(flow.saved().conversations[0].started);
    }
  }
  EXPECT_EQ(flow.rename_conversation(7, "Desk").error(), "Chat unavailable");
}

TEST_F(WorkflowTest, TheFirstMessageTitlesANewChatOnce) {
  seed(Saved::fresh());
  const auto first = start("Quote BTC tighter\nand keep ETH as it is");
  // The title was taken when the turn started, so cancelling the run does not undo it.
  flow.finish(RunIntent{Intent::chat, first}, runner::Outcome::Cancelled);
  EXPECT_EQ(flow.saved().conversations[0].title, "Quote BTC tighter");
  // The chat already has its title from the earlier message, so this one must leave it alone.
  const auto second = start("Something else");
  flow.finish(RunIntent{Intent::chat, second}, runner::Outcome::Cancelled);
  EXPECT_EQ(flow.saved().conversations[0].title, "Quote BTC tighter");
  // A chat the user named keeps its name.
  const auto named = open_chat();
  ASSERT_TRUE(flow.rename_conversation(named, "Desk"));
  start("Hello there");
  EXPECT_EQ(flow.saved().conversations.back().title, "Desk");
}

TEST_F(WorkflowTest, TheRunningChatIsFoundWhateverChatIsActive) {
  seed(Saved::fresh());
  const auto turn = start("hello");
  const auto other = open_chat();
  // The search covers all chats: chat 1 is found although the newly opened one is active.
  EXPECT_EQ(flow.running_conversation(), 1u);
  // The refusal applies even though this chat is idle, because a run in one chat holds up agent
  // changes in the others.
  EXPECT_EQ(flow.set_selection(other, configuration::Selection::cli_default(detection::CliKind::codex)).error(),
            "Wait for the active chat before changing agents");
  flow.finish(RunIntent{Intent::chat, turn}, runner::Outcome::Success);
  EXPECT_FALSE(flow.running_conversation());
  ASSERT_TRUE(flow.set_selection(other, configuration::Selection::cli_default(detection::CliKind::codex)));
  // The chat that was changed is also the active one, so its selection is what a new run would
  // see.
  EXPECT_EQ(flow.active_selection(), configuration::Selection::cli_default(detection::CliKind::codex));
  EXPECT_EQ(flow.set_selection(99, configuration::Selection::cli_default(detection::CliKind::codex)).error(),
            "Chat unavailable");
}

// --- Inputs ----------------------------------------------------------------------------------------

TEST_F(WorkflowTest, ACatalogWithoutAnAssetMarksItDelistedOnce) {
  Saved saved = test_support::saved_with({"BTCUSDT", "ETHUSDT"}, false);
  seed(saved);
  // ETHUSDT is allowed but not in this catalog, so it is marked. SOLUSDT is listed but was never
  // allowed, so it gains nothing.
  flow.update_catalog(Names{"BTCUSDT", "SOLUSDT"});
  EXPECT_EQ(flow.saved().delisted_assets, std::set<std::string>{"ETHUSDT"});
  EXPECT_NE(file_bytes().find(R"("delistedAssets":["ETHUSDT"])"), std::string::npos);
  // Removing the file makes any needless write visible: a second save would bring it back.
  std::filesystem::remove(file());
  flow.update_catalog(Names{"BTCUSDT", "SOLUSDT"});
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing changed, nothing written";
  EXPECT_EQ(flow.effective_assets(), Names{"BTCUSDT"});
}

TEST_F(WorkflowTest, ACatalogBeforeBindingIsAppliedByTheBinding) {
  flow.configure(folder.path());
  flow.update_catalog(Names{"BTCUSDT", "ETHUSDT"});
  EXPECT_EQ(flow.catalog(), (Names{"BTCUSDT", "ETHUSDT"}));
  // An unbound workflow only remembers the catalog, so not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(folder.path())) << "not bound: nothing written";
  ASSERT_TRUE(flow.bind("acct-1"));
  // The fresh record follows the whole catalog, so the limits resolve to both assets once bound. A
  // first binding uses the recorded catalog, unlike a switch between accounts, which clears it.
  EXPECT_EQ(flow.resolved_limits().allowed_assets, (Names{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(flow.effective_assets(), (Names{"BTCUSDT", "ETHUSDT"}));
}

TEST_F(WorkflowTest, UnderTheWorkflowErrorACatalogIsOnlyRecorded) {
  seed(test_support::saved_with({"BTCUSDT", "ETHUSDT"}, false));
  const std::string before = file_bytes();
  // Set by hand to put the workflow into the paused state without making a save fail.
  flow.set_error("Agent history couldn't be saved. Runs are paused. Reset to start fresh after checking storage.");
  flow.update_catalog(Names{"BTCUSDT"});
  EXPECT_EQ(flow.catalog(), Names{"BTCUSDT"});
  // ETHUSDT is missing from the catalog and would normally be marked delisted. Under the error the
  // record and the file both stay as they are.
  EXPECT_TRUE(flow.saved().delisted_assets.empty());
  EXPECT_EQ(file_bytes(), before);
  EXPECT_TRUE(flow.effective_assets().empty());
}

TEST_F(WorkflowTest, EffectiveAssetsAreTheAllowedOnesTheCatalogLists) {
  seed(test_support::saved_with({"BTCUSDT", "ETHUSDT", "SOLUSDT"}, false));
  EXPECT_TRUE(flow.effective_assets().empty()) << "no catalog yet";
  flow.update_catalog(Names{"SOLUSDT", "BTCUSDT"});
  // The result keeps the order of the allowed list, not that of the catalog, and leaves out
  // ETHUSDT, which is not listed.
  EXPECT_EQ(flow.effective_assets(), (Names{"BTCUSDT", "SOLUSDT"}));
}

TEST_F(WorkflowTest, TheOlderAssetListIsImportedOnceIntoAnUnchangedWorkflow) {
  struct Case {
    Names assets;
    std::uint64_t revision;
    std::optional<assets::AllowedAssetMode> mode;  // none: nothing imported
  };
  // BTCUSDT and ETHUSDT together, in either order, become allListed; other lists, even an empty
  // one, become a selection. The last case starts at revision 1, so the settings have been changed
  // before and the old list must not overwrite them.
  const Case cases[] = {
      {{"BTCUSDT", "ETHUSDT"}, 0, assets::AllowedAssetMode::allListed},
      {{"ETHUSDT", "BTCUSDT"}, 0, assets::AllowedAssetMode::allListed},
      {{"SOLUSDT"}, 0, assets::AllowedAssetMode::selected},
      {{}, 0, assets::AllowedAssetMode::selected},
      {{"SOLUSDT"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.assets));
    Saved saved = Saved::fresh();
    saved.revision = c.revision;
    seed(saved);
    // Succeeds even when there is nothing to import, so callers need not check the revision first.
    ASSERT_TRUE(flow.import_legacy_assets(c.assets));
    if (!c.mode) {
      EXPECT_EQ(flow.saved().revision, c.revision);
      EXPECT_EQ(flow.saved().limits, saved.limits);
      continue;
    }
    // An import raises the revision to 1, and that is what makes a second import do nothing.
    EXPECT_EQ(flow.saved().revision, 1u);
    EXPECT_EQ(flow.saved().limits.allowed_asset_mode, c.mode);
    // The old list holds names only, so each asset gets the largest whole size. For the empty list
    // the loop checks nothing.
    for (const auto& symbol : c.assets) EXPECT_EQ(flow.saved().limits.max_sizes.at(symbol), kMaxWholeSize);
  }
}

TEST_F(WorkflowTest, TheMakerRiskPolicyIsSavedAtTheRevisionRead) {
  seed(Saved::fresh());
  const auto policy = flow.saved().maker_risk;
  // The second argument is the revision the caller last read. It must equal the saved one, so the
  // same call with 0 is refused once the first save has made it 1, and a newer change is not
  // overwritten unseen.
  ASSERT_TRUE(flow.set_maker_risk(policy, 0));
  EXPECT_EQ(flow.saved().revision, 1u);
  EXPECT_EQ(flow.set_maker_risk(policy, 0).error(),
            "Settings changed. Review maker risk limits again before saving.");
  EXPECT_EQ(flow.saved().revision, 1u);
  Saved at_limit = Saved::fresh();
  at_limit.revision = kCounterBound - 1;  // above 2^53 - 3
  seed(at_limit);
  // The revision passed is the current one, so the refusal comes from the limit and not from the
  // staleness check.
  EXPECT_EQ(flow.set_maker_risk(policy, at_limit.revision).error(), "Settings revision limit reached");
}

TEST_F(WorkflowTest, TheDefaultSelectionFillsChatsWithoutOne) {
  const auto codex = configuration::Selection::cli_default(detection::CliKind::codex);
  flow.configure(folder.path());
  flow.set_default_selection(codex);
  EXPECT_FALSE(flow.saved().conversations[0].selection) << "not bound: only remembered";
  ASSERT_TRUE(flow.bind("acct-1"));
  // Called again now that an account is bound, and this time it reaches the existing chat, which
  // had no selection.
  flow.set_default_selection(codex);
  EXPECT_EQ(flow.saved().conversations[0].selection, codex);
  open_chat();
  EXPECT_EQ(flow.saved().conversations.back().selection, codex) << "new chats take it";
}

// A file put where the workflow folder was, after binding: every changing operation answers the
// write's sentence and changes neither the workflow nor the file.
TEST_F(WorkflowTest, AFileWhereTheFolderWasRefusesEveryChange) {
  seed(test_support::saved_with({"BTCUSDT"}, false));
  flow.update_catalog(Names{"BTCUSDT"});
  // A second chat gives the switch and close changes below a real target.
  open_chat();
  std::filesystem::remove_all(folder.path());
  std::ofstream(folder.path()) << "not a folder";
  // Taken after the folder was replaced, so it shows the state that each failed change has to
  // preserve.
  const std::string before = flow.snapshot_text();
  const std::string sentence = "Could not create local strategy storage";
  const auto codex = configuration::Selection::cli_default(detection::CliKind::codex);
  // Each entry is a change that is valid in itself, such as a confirmed close or the current
  // revision, so the answer is the write's error and no earlier refusal. Wrapping them as
  // functions that return a status lets one loop check them all.
  const std::vector<std::pair<const char*, std::function<util::Status()>>> changes = {
      {"new chat", [&] {
         // This call returns an id on success, so it is reduced to a plain status to fit the list.
         auto id = flow.new_conversation();
         return id ? util::Status{} : util::fail(std::move(id.error()));
       }},
      {"switch", [&] { return flow.switch_conversation(1); }},
      {"rename", [&] { return flow.rename_conversation(1, "Desk"); }},
      {"close", [&] { return flow.close_conversation(1, true); }},
      {"selection", [&] { return flow.set_selection(1, codex); }},
      {"maker risk", [&] { return flow.set_maker_risk(flow.saved().maker_risk, flow.saved().revision); }},
      {"limits", [&] { return flow.set_limits(HardLimits{{"BTCUSDT"}, {{"BTCUSDT", 3}}, assets::AllowedAssetMode::selected}); }},
      {"turn", [&] { auto turn = flow.start_turn("hello"); return turn ? util::Status{} : util::fail(turn.error()); }},
      {"reset", [&] { return flow.reset(); }},
  };
  // All changes run on the same workflow, one after another. If one left a trace, the next would
  // start from the wrong state, so the snapshot is compared after each.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto answer = change();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), sentence);
    EXPECT_EQ(flow.snapshot_text(), before);
  }
  // The file in the way must survive too: no change may delete it to make room for the folder.
  std::ifstream in(folder.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a folder");
  std::filesystem::remove(folder.path());
}

}  // namespace
}  // namespace agent::workflow
