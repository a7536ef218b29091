// The asset settings view, its review and the apply over a core signed in to the simulated
// exchange, with the Make session attached to it and the agent workflow of the asset commands'
// fixture. A review's age is measured on a manual clock of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asset_settings/commands/apply.hpp"
#include "asset_settings/commands/review.hpp"
#include "asset_settings/commands/view.hpp"
#include "exchange/support/asset_commands_fixture.hpp"
#include "lane_b/make/dependencies.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/request.hpp"
#include "util/json/json.hpp"

namespace exchange::real::asset_commands_test {
namespace {

using asset_settings::Asset;
using asset_settings::Saved;
using asset_settings::kUncappedSheet;
using asset_settings::commands::ApplyRequest;
using asset_settings::commands::Review;
using asset_settings::commands::View;
using asset_settings::commands::Widening;
using lane_b::make::types::MakeSettings;
using lane_b::make::types::MakeSnapshot;

// The session's server clock, which first runs a one-time step when it is read (as each Make
// request does between reading the core and answering).
class SteppingServerClock final : public lane_b::make::dependencies::Clock {
 public:
  // The snapshot passed in was taken before the step runs, so a step that changes the core leaves
  // the caller holding an older state than the next read will find.
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot& snapshot) const override {
    // The step is taken out and cleared before it is called, so a clock read made while it runs
    // goes straight to the server clock instead of starting it again.
    if (auto step = std::exchange(once, nullptr)) step();
    return server.now(snapshot);
  }
  // Mutable because now() is const and must still be able to use the step up.
  mutable std::function<void()> once;

 private:
  lane_b::make::dependencies::ServerClock server;
};

// The one sentence expected whether the Make configuration, the workflow, the document or the
// connection moved between review and apply.
constexpr const char* kChanged = "Account, connection or settings changed. Review asset settings again.";

// Fills Asset by position: sheet lane on, custom lane on, the current cap, then the sheet and
// custom caps from before the migration. Caps are decimal strings. Reordering Asset's fields would
// silently swap the two flags or the caps here.
Asset entry(bool sheet, bool custom, std::string cap, std::string sheet_cap = kUncappedSheet,
            std::string custom_cap = "1") {
  return Asset{sheet, custom, std::move(cap), std::move(sheet_cap), std::move(custom_cap)};
}

// Each test starts from the document written in SetUp at revision 4 and goes through review, then
// apply. The helpers build drafts from the saved document and give the Make requests the revisions
// they must name.
class AssetSettingsCommands : public AssetCommands {
 protected:
  AssetSettingsCommands() {
    // The custom-only apply test reads the Make store back from this same directory, so the two
    // paths must stay equal.
    make = std::make_shared<lane_b::make::Session>(lane_b::make::Session::create(data / "lane-b-make"));
    // The session keeps the registry it is given here. A test that replaces the fixture's registry
    // has to attach the new one as well.
    make->with_asset_settings(registry);
  }

  // The account's document: selected assets, BTC on the sheet (cap 5), ETH on the sheet (cap 3,
  // its older custom cap 2), SOL listed again after a delisting, DOGE delisted and gone.
  void SetUp() override {
    AssetCommands::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses the account and the snapshot.
    if (HasFatalFailure()) return;
    Saved start;
    // A first successful save therefore gives revision 5, the number the tests look for.
    start.revision = 4;
    start.new_asset_max_size = "10";
    start.new_custom_asset_max_size = "1";
    start.assets["BTCUSDT"] = entry(true, false, "5");
    start.assets["ETHUSDT"] = entry(true, false, "3", kUncappedSheet, "2");
    // Every listed symbol counts as already seen, so a draft that leaves one out is a change the
    // review can refuse.
    for (const auto& symbol : snapshot().symbols()) start.observed_assets.insert(symbol);
    start.observed_assets.insert("DOGEUSDT");
    // SOLUSDT is in the catalog and DOGEUSDT is not, which gives the relisting cases one asset
    // that may come back and one that may not.
    start.delisted_assets = {"DOGEUSDT", "SOLUSDT"};
    // Written straight to the account's path, so the document begins at exactly the revision set
    // above.
    ASSERT_TRUE(asset_settings::write(registry->path(account).value(), start));
  }

  // Built from the fixture's current members on every call, so a command run after a test has
  // replaced the registry uses the new one. The runtime and the review clock are passed by address
  // and must outlive the command.
  asset_settings::commands::Services services() {
    return {locked, agent, make, registry, &runtime, &review_clock};
  }
  util::Result<View> view() {
    auto viewed = run(asset_settings::commands::view(services()));
    if (!viewed) return util::fail(viewed.error());
    // The command yields a pair, and the tests need only its first part, the view.
    return std::move(viewed->first);
  }
  // Without a second argument the review is asked for the fixture's own account. The draft goes in
  // as it is, including its revision, which must match the saved document.
  util::Result<Review> review(Saved draft, std::optional<std::string> as = std::nullopt) {
    return run(asset_settings::commands::prepare_review(services(), as.value_or(account), std::move(draft)));
  }
  util::Result<View> apply(ApplyRequest request) {
    return run(asset_settings::commands::apply_review(std::move(request), services()));
  }
  // Loads through the registry on each call, so a test compares against what is stored now and not
  // against an earlier copy.
  Saved saved() { return registry->load(account).value(); }
  // The agent workflow's document revision, the hard limits it holds and those it resolves.
  std::uint64_t workflow_revision() {
    return with_flow([](const agent::workflow::Workflow& flow) { return flow.saved().revision; });
  }
  agent::workflow::HardLimits held_limits() {
    return with_flow([](const agent::workflow::Workflow& flow) { return flow.saved().limits; });
  }
  std::vector<std::string> allowed() {
    return with_flow([](const agent::workflow::Workflow& flow) { return flow.resolved_limits().allowed_assets; });
  }
  // A change of the workflow that raises its revision: its maker risk policy saved again.
  void move_workflow() {
    ASSERT_TRUE(with_flow([](agent::workflow::Workflow& flow) {
      // The policy is saved back with the same values, so only the revision differs afterwards and
      // a refusal that follows can come only from that.
      return flow.set_maker_risk(flow.saved().maker_risk, flow.saved().revision);
    }));
  }

  // Goes through the whole view command, so it also fails when the view is refused.
  MakeSnapshot make_snapshot() { return view().value().make; }
  // Stages Make settings as the page does; the snapshot after.
  MakeSnapshot stage(MakeSettings settings) {
    // The request names the session revision just read. Two stages in a row work because each
    // reads it afresh.
    lane_b::make::types::Request request{
        account, lane_b::make::types::StageSettings{make_snapshot().revision, std::move(settings)}};
    auto staged = run(make->request(runtime, std::move(request), locked, agent));
    // EXPECT is used because an ASSERT cannot return from a function with a value. The error text
    // is evaluated only on failure, and the caller then gets an empty snapshot without a settings
    // draft.
    EXPECT_TRUE(staged) << staged.error().message;
    return staged.value_or(MakeSnapshot{});
  }
  void discard_make_draft() {
    const MakeSnapshot now = make_snapshot();
    // The draft is dereferenced for its own revision just below, so it has to exist. The request
    // names both the session revision and the draft revision.
    ASSERT_TRUE(now.settings_draft);
    lane_b::make::types::Request request{
        account, lane_b::make::types::DiscardSettings{now.revision, now.settings_draft->revision}};
    ASSERT_TRUE(run(make->request(runtime, std::move(request), locked, agent)));
  }
  // Stages and applies Make settings, raising the Make configuration revision.
  void apply_make_settings(MakeSettings settings) {
    // Both revisions for the apply come from the snapshot that staging returned, because staging
    // has moved them past what was read before.
    const MakeSnapshot staged = stage(std::move(settings));
    ASSERT_TRUE(staged.settings_draft);
    lane_b::make::types::Request request{
        account, lane_b::make::types::ApplySettings{staged.revision, staged.settings_draft->revision}};
    auto applied = run(make->request(runtime, std::move(request), locked, agent));
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // The agent control and the Make session registered for the commands to look up by type.
  void share_with_commands() {
    // Call this before the first invoke(). The two lookups below only tell whether the state holds
    // an object of the type, and ignore the name they are passed.
    app.state().manage(agent);
    dispatcher.set_lookup(lib::commands::Shared::Agent,
                          [](const platform::shell::StateRegistry& state, std::string_view) {
                            return state.try_get<agent::AgentControl>() != nullptr;
                          });
    dispatcher.set_lookup(lib::commands::Shared::Make,
                          [](const platform::shell::StateRegistry& state, std::string_view) {
                            return state.try_get<lane_b::make::Session>() != nullptr;
                          });
  }

  // The exchange drops the socket; back once the new connection's catalog is in.
  void drop_socket() {
    // Taken before the drop, because "connected" alone could still describe the old connection.
    // Only a new catalog generation together with the connected state proves that the reconnect is
    // complete.
    const std::uint64_t before = snapshot().catalog_generation;
    sim.control("/socket/drop", nlohmann::json::object());
    ASSERT_TRUE(SimExchange::eventually([&] {
      const auto s = snapshot();
      // The manual clock moves 125 ms per poll, so waits measured on it can run out while the test
      // waits up to 5 seconds for the real socket.
      return s.catalog_generation != before && s.connection == ConnectionState::connected;
    }, 5s, [&] { clock.advance(125ms); }));
  }

  // BTC off the sheet: no widening, nothing for the Make lane.
  Saved sheet_off() {
    // Starting from the saved document gives the draft the current revision, without which the
    // review is refused as changed.
    Saved draft = saved();
    draft.assets["BTCUSDT"].quote_sheets = false;
    return draft;
  }
  // Custom quotes on for ETH at 3, above its older custom cap of 2.
  Saved custom_on() {
    // The asset's single current cap of 3 now applies to the custom lane too, where the older cap
    // was 2. The review therefore reports a widening from 2 to 3 and proposes new Make settings.
    Saved draft = saved();
    draft.assets["ETHUSDT"].custom_quotes = true;
    return draft;
  }

  // Advancing this by minutes ages a review without moving the clock the connection runs on, so an
  // expiry case does not also disturb the connection.
  util::async::ManualClock review_clock;
};

// True for an empty string as well, so the token's length is checked separately.
bool lower_hex(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(AssetSettingsCommands, TheViewReadsEverythingUnderOneBinding) {
  // Must come before the view, which is expected to report this asset as withdrawn by the user.
  withdrawn_before({"XRPUSDT"});
  const auto viewed = view();
  ASSERT_TRUE(viewed) << viewed.error();
  EXPECT_EQ(viewed->account_id, account);
  EXPECT_EQ(viewed->preferences, saved());
  EXPECT_EQ(viewed->catalog, snapshot().symbols());
  EXPECT_EQ(viewed->withdrawn_by_you, std::vector<std::string>{"XRPUSDT"});
  // BTC and ETH are on the sheet, but no asset has custom quotes on, so the Make lane allows none.
  EXPECT_TRUE(viewed->make.settings.limits.allowed_assets.empty());

  share_with_commands();
  // The same view through the command dispatcher, which pins the JSON field names that callers
  // read.
  const auto [resolved, value] = invoke("asset_settings_view", json::object());
  ASSERT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.at("accountId"), account);
  EXPECT_EQ(value.at("preferences").at("revision"), 4);
  EXPECT_EQ(value.at("catalog"), json(snapshot().symbols()));
  EXPECT_EQ(value.at("withdrawnByYou"), json::array({"XRPUSDT"}));
  EXPECT_TRUE(value.at("make").contains("configurationRevision"));
  EXPECT_TRUE(value.at("agent").contains("workflow"));

  // A reconnect whose catalog is taken in between the view's two snapshots of the core: while the
  // view's Make request reads the server clock.
  auto stepping = std::make_shared<SteppingServerClock>();
  // The join holds the view's clock read until the new connection's catalog is in, so the whole
  // reconnect falls between the view's two looks at the core.
  stepping->once = [&] { std::thread([&] { drop_socket(); }).join(); };
  // Put in only now, so that the views above run with the ordinary clock and do not use the step
  // up.
  make->shared().clock = stepping;
  // The view is refused rather than built from two different connections.
  EXPECT_EQ(view().error(), "Account or connection changed. Refresh asset settings.");
}

TEST_F(AssetSettingsCommands, ARefusedReviewKeepsTheOneBefore) {
  // This token is kept through all the refusals below and spent at the end of the test.
  const auto first = review(saved());
  ASSERT_TRUE(first) << first.error();
  // An empty "as" stands for the fixture's own account. The edit changes a fresh copy of the saved
  // document, so each case differs from a valid draft only in what it names.
  struct Case {
    const char* name;
    std::function<void(Saved&)> edit;
    std::string sentence;
    std::string as = "";
  };
  const Case cases[] = {
      {"another account", [](Saved&) {}, "Asset settings changed. Refresh before reviewing.", "someone-else"},
      {"one revision behind", [](Saved& d) { --d.revision; }, "Asset settings changed. Refresh before reviewing."},
      {"an invalid cap", [](Saved& d) { d.assets["BTCUSDT"].max_size = "0"; },
       "Saved asset settings could not be read. Both quoting lanes remain blocked; original files are "
       "unchanged."},
      {"a delisting added", [](Saved& d) { d.delisted_assets.insert("XRPUSDT"); },
       "A relisted asset must be explicitly enabled and reviewed while listed"},
      {"an observed asset dropped", [](Saved& d) { d.observed_assets.erase("XRPUSDT"); },
       "A relisted asset must be explicitly enabled and reviewed while listed"},
      {"a listed asset relisted without a lane", [](Saved& d) { d.delisted_assets.erase("SOLUSDT"); },
       "A relisted asset must be explicitly enabled and reviewed while listed"},
      {"an unlisted asset relisted",
       [](Saved& d) {
         // Off the delisted list and with a lane on, this draft meets the other relisting
         // conditions, so only its absence from the catalog can refuse it.
         d.delisted_assets.erase("DOGEUSDT");
         d.assets["DOGEUSDT"] = entry(false, true, "1");
       },
       "A relisted asset must be explicitly enabled and reviewed while listed"},
      {"an unlisted asset enabled",
       [](Saved& d) { d.assets["DOGEUSDT"] = entry(false, true, "1"); },
       "DOGEUSDT is no longer listed. It cannot be newly enabled."},
      {"a new cap review",
       [](Saved& d) {
         // The asset is really enabled for custom quotes, so the refusal comes from the exception
         // the draft tries to add and not from an asset without a lane.
         d.assets["BTCUSDT"].custom_quotes = true;
         d.needs_cap_review = {"BTCUSDT"};
       },
       "Review cannot create a new migration exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved draft = saved();
    c.edit(draft);
    const auto refused = review(std::move(draft), c.as.empty() ? std::nullopt : std::optional(c.as));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.sentence);
  }

  // A staged Make settings draft must be finished first.
  stage(make_snapshot().settings);
  // Staging the settings unchanged is enough: the draft's existence blocks a review, not what it
  // contains.
  EXPECT_EQ(review(saved()).error(),
            "Finish or discard the existing Make settings draft before reviewing asset settings.");
  // The draft has to go before the apply, which also refuses while an unexpected Make draft is
  // staged.
  discard_make_draft();

  // The first review still applies, so neither the refused reviews nor the staged and discarded
  // draft replaced it. Its draft equals the saved document, yet the save still raises the revision
  // from 4 to 5.
  const auto applied = apply({first->token, std::nullopt, false});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->preferences.revision, 5u);
}

TEST_F(AssetSettingsCommands, TheReviewWorksOutWhatSavingWouldDo) {
  // Gives BTC a live quote, so that taking it off the sheet has something to pull.
  quote({"BTCUSDT"});
  const auto off = review(sheet_off());
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->token.size(), 64u);
  EXPECT_TRUE(lower_hex(off->token));
  EXPECT_EQ(off->account_id, account);
  EXPECT_EQ(off->pulls_sheet_quotes, std::vector<std::string>{"BTCUSDT"});
  EXPECT_TRUE(off->sheet_changed);
  EXPECT_FALSE(off->custom_changed);
  // The custom lane does not change, so the review proposes no Make settings and the apply must
  // not be given a draft version.
  EXPECT_FALSE(off->make_settings);
  EXPECT_TRUE(off->widenings.empty());
  EXPECT_EQ(off->sheet_limits.allowed_assets, std::vector<std::string>{"ETHUSDT"});
  // The document's cap is the string "3", while the sheet limits carry it as a number.
  EXPECT_EQ(off->sheet_limits.max_sizes.at("ETHUSDT"), 3u);
  EXPECT_EQ(off->configuration_revision, make_snapshot().configuration_revision);

  Saved eth_off = saved();
  // ETH has no quote at this point, so the same kind of change pulls nothing.
  eth_off.assets["ETHUSDT"].quote_sheets = false;
  const auto no_row = review(eth_off);
  ASSERT_TRUE(no_row) << no_row.error();
  EXPECT_TRUE(no_row->pulls_sheet_quotes.empty());
  // Two different drafts against the same document must not share a token.
  EXPECT_NE(no_row->token, off->token);

  const auto on = review(custom_on());
  ASSERT_TRUE(on) << on.error();
  EXPECT_FALSE(on->sheet_changed);
  EXPECT_TRUE(on->custom_changed);
  ASSERT_TRUE(on->make_settings);
  EXPECT_EQ(on->make_settings->limits.allowed_assets, std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(on->make_settings->limits.max_size, "3");
  EXPECT_EQ(on->widenings, (std::vector<Widening>{{"ETHUSDT", "Custom quotes", "2", "3"}}));
  // The written form names the new cap "willBe", which is pinned here along with the other field
  // names.
  const json written = util::json::to_value(*on);
  EXPECT_EQ(written.at("widenings"),
            json::parse(R"([{"asset":"ETHUSDT","lane":"Custom quotes","was":"2","willBe":"3"}])"));
  EXPECT_EQ(written.at("makeSettings").at("limits").at("maxSize"), "3");

  // The review keeps the history of the current document whatever the draft says, and relists a
  // listed asset the draft enables.
  Saved relisted = saved();
  // The draft tampers with fields that belong to the document's history: the acknowledgement,
  // ETH's older custom cap and, below, both older caps of SOL.
  relisted.migration_acknowledged = true;
  relisted.assets["ETHUSDT"].pre_migration_custom_cap = "9";
  relisted.delisted_assets.erase("SOLUSDT");
  // The 7 and 8 must not survive the review. SOL has no entry in the saved document, so it gets
  // the defaults instead: uncapped on the sheet and 1 for custom quotes.
  relisted.assets["SOLUSDT"] = entry(false, true, "1", "7", "8");
  const auto completed = review(relisted);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_FALSE(completed->draft.migration_acknowledged);
  EXPECT_EQ(completed->draft.assets.at("ETHUSDT").pre_migration_custom_cap, "2");
  EXPECT_EQ(completed->draft.assets.at("SOLUSDT").pre_migration_sheet_cap, kUncappedSheet);
  EXPECT_EQ(completed->draft.assets.at("SOLUSDT").pre_migration_custom_cap, "1");
  // Only SOL leaves the list. DOGE was not touched by the draft and stays delisted.
  EXPECT_EQ(completed->draft.delisted_assets, std::set<std::string>{"DOGEUSDT"});
  ASSERT_TRUE(completed->make_settings);
  EXPECT_EQ(completed->make_settings->limits.allowed_assets, std::vector<std::string>{"SOLUSDT"});
}

// Each refusal in the order of the apply's checks; none saves the document or touches the
// workflow or the quoted assets.
TEST_F(AssetSettingsCommands, ApplyRefusals) {
  // Taken once before all the cases, so a change that slips through in one of them also shows in
  // those after it.
  const auto quoted = locked->core->quote_assets();
  const auto limits = held_limits();
  struct Case {
    const char* name;
    // Run only when its case is reached, because a case builds on what the ones before left
    // behind: a used-up review or a staged Make draft.
    std::function<ApplyRequest()> arrange;
    std::string sentence;
  };
  // A failed review is reported here and gives an empty Review, whose empty token then fails the
  // case's own expectation.
  const auto reviewed = [&](Saved draft) {
    auto made = review(std::move(draft));
    EXPECT_TRUE(made) << made.error();
    return made.value_or(Review{});
  };
  // The order matters twice: it follows the apply's checks, and several cases first discard the
  // Make draft that the previous one staged. Moving a case means moving that cleanup with it.
  const Case cases[] = {
      {"no review", [] { return ApplyRequest{"0", std::nullopt, true}; },
       "Review asset settings before saving"},
      {"another token", [&] {
         std::string token = reviewed(sheet_off()).token;
         // Changes only the last digit, to 0 or 1, so the token keeps its length and alphabet but
         // cannot equal the real one.
         token.back() = token.back() == '0' ? '1' : '0';
         return ApplyRequest{token, std::nullopt, true};
       }, "Asset review expired. Review again."},
      {"the review the wrong token used up", [&] { return ApplyRequest{"0", std::nullopt, true}; },
       "Review asset settings before saving"},
      {"301 seconds after the review", [&] {
         ApplyRequest request{reviewed(sheet_off()).token, std::nullopt, true};
         // One second past the limit. The custom-only apply shows that 300 seconds is still
         // accepted.
         review_clock.advance(301s);
         return request;
       }, "Asset review expired. Review again."},
      {"a widening not confirmed", [&] {
         return ApplyRequest{reviewed(custom_on()).token, std::nullopt, false};
       }, "Confirm the displayed cap increases before saving asset settings."},
      {"no Make settings asked, a draft version given", [&] {
         return ApplyRequest{reviewed(sheet_off()).token, 7, true};
       }, "Make settings changed. Review again."},
      {"Make settings asked, none staged", [&] {
         // The draft version 7 passes the check that one is given, but no Make draft exists for it
         // to match.
         return ApplyRequest{reviewed(custom_on()).token, 7, true};
       }, "The exact Make settings draft changed. Review again."},
      {"Make settings staged with another cap", [&] {
         const Review made = reviewed(custom_on());
         MakeSettings other = *made.make_settings;
         // The draft version sent is the right one, and only the cap differs from the review, 2
         // instead of 3. The contents are therefore compared as well as the version.
         other.limits.max_size = "2";
         const auto staged = stage(other);
         return ApplyRequest{made.token, staged.settings_draft->revision, true};
       }, "The exact Make settings draft changed. Review again."},
      {"the staged draft of another version", [&] {
         // The previous case left its draft staged, and a review is refused while one exists.
         discard_make_draft();
         const Review made = reviewed(custom_on());
         const auto staged = stage(*made.make_settings);
         // Here the staged contents match the review exactly, so the version alone causes the
         // refusal.
         return ApplyRequest{made.token, staged.settings_draft->revision + 1, true};
       }, "The exact Make settings draft changed. Review again."},
      {"Make settings staged after a review that asked for none", [&] {
         discard_make_draft();
         const Review made = reviewed(sheet_off());
         // Staged after the review, because a draft that existed before it would have stopped the
         // review itself.
         stage(make_snapshot().settings);
         return ApplyRequest{made.token, std::nullopt, true};
       }, "Make settings changed. Review again."},
      {"the Make configuration moved", [&] {
         discard_make_draft();
         const Review made = reviewed(sheet_off());
         MakeSettings settings = make_snapshot().settings;
         settings.concurrency = 3;
         // Applying leaves no draft behind, so the checks on drafts pass and only the raised
         // configuration revision differs from the review.
         apply_make_settings(settings);
         return ApplyRequest{made.token, std::nullopt, true};
       }, kChanged},
      {"the workflow moved", [&] {
         const Review made = reviewed(sheet_off());
         move_workflow();
         return ApplyRequest{made.token, std::nullopt, true};
       }, kChanged},
      {"the document saved meanwhile", [&] {
         const Review made = reviewed(sheet_off());
         Saved acknowledged = saved();
         acknowledged.migration_acknowledged = true;
         // Saves against the current revision and succeeds, so the document moves on and the
         // review refers to an older one.
         EXPECT_TRUE(registry->save(account, acknowledged.revision, acknowledged));
         return ApplyRequest{made.token, std::nullopt, true};
       }, kChanged},
      {"the socket dropped", [&] {
         const Review made = reviewed(sheet_off());
         drop_socket();
         return ApplyRequest{made.token, std::nullopt, true};
       }, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRequest request = c.arrange();
    // Read after the case is arranged, because one of them saves the document itself. The refused
    // apply must add nothing to that.
    const std::uint64_t revision = saved().revision;
    const auto refused = apply(std::move(request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.sentence);
    EXPECT_EQ(saved().revision, revision);
    EXPECT_TRUE(saved().assets.at("BTCUSDT").quote_sheets);
    EXPECT_EQ(held_limits(), limits);
    EXPECT_EQ(locked->core->quote_assets(), quoted);
  }
}

TEST_F(AssetSettingsCommands, ACustomOnlyApply) {
  const auto made = review(custom_on());
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->make_settings);
  // The apply accepts only a draft with exactly the settings the review proposed, so they are
  // staged unchanged.
  const MakeSnapshot staged = stage(*made->make_settings);
  ASSERT_TRUE(staged.settings_draft);
  // The values from here to the agent's assets are read after staging and before the apply, so any
  // difference later comes from the apply alone.
  const std::uint64_t epoch = make->epoch();
  const std::uint64_t revision = workflow_revision();
  const auto limits = held_limits();
  const auto quoted = locked->core->quote_assets();
  const auto agent_assets = agent->current_settings().assets;

  // The limit is inclusive: 300 seconds passes, and the refusal cases show 301 failing.
  review_clock.advance(300s);  // still in time
  std::vector<MakeSnapshot> emitted;
  const asset_settings::commands::EmitMakeSnapshot emit = [&](const MakeSnapshot& snapshot) {
    emitted.push_back(snapshot);
  };
  const ApplyRequest request{made->token, staged.settings_draft->revision, true};
  const auto out = run(asset_settings::commands::apply_asset_settings(request, services(), emit));
  ASSERT_TRUE(out) << out.error();

  EXPECT_EQ(out->at("preferences").at("revision"), 5);
  EXPECT_TRUE(saved().assets.at("ETHUSDT").custom_quotes);
  EXPECT_EQ(out->at("make").at("configurationRevision"), staged.configuration_revision + 2)
      << "once by applySettings, once more to mark the configuration changed";
  EXPECT_EQ(out->at("make").at("settings").at("limits").at("allowedAssets"), json::array({"ETHUSDT"}));
  EXPECT_GT(make->epoch(), epoch) << "latched";
  // Read back from the file, to show that both steps of the configuration revision reached the
  // disk and not only the session's memory.
  const auto stored = lane_b::make::store::load(
      lane_b::make::store::path(data / "lane-b-make", lane_b::make::types::Flavor::real, account));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->configuration_revision, staged.configuration_revision + 2);
  EXPECT_EQ(*stored, make->shared().bound->saved);

  // From here to the agent's assets: a change to custom quotes alone leaves the workflow, its hard
  // limits and the quoted sheet assets as they were.
  EXPECT_EQ(workflow_revision(), revision);
  EXPECT_EQ(held_limits(), limits);
  EXPECT_EQ(locked->core->quote_assets(), quoted);
  EXPECT_EQ(agent->current_settings().assets, agent_assets);
  // One emission for the whole apply, with the draft already gone and equal to the Make part of
  // the answer, so a listener sees no state in between.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_FALSE(emitted.front().settings_draft);
  EXPECT_EQ(util::json::to_value(emitted.front()), out->at("make"));

  // The review is used up.
  EXPECT_EQ(apply(request).error(),
            "Review asset settings before saving");
}

TEST_F(AssetSettingsCommands, ASheetOffApply) {
  const auto made = review(sheet_off());
  ASSERT_TRUE(made) << made.error();
  const std::uint64_t epoch = make->epoch();
  const std::uint64_t configuration = make_snapshot().configuration_revision;
  const std::uint64_t revision = workflow_revision();

  std::vector<MakeSnapshot> emitted;
  const asset_settings::commands::EmitMakeSnapshot emit = [&](const MakeSnapshot& snapshot) {
    emitted.push_back(snapshot);
  };
  // Nothing widens, so the apply needs no confirmation, and without proposed Make settings it
  // takes no draft version.
  const ApplyRequest request{made->token, std::nullopt, false};
  const auto out = run(asset_settings::commands::apply_asset_settings(request, services(), emit));
  ASSERT_TRUE(out) << out.error();

  EXPECT_EQ(out->at("preferences").at("revision"), 5);
  EXPECT_FALSE(saved().allows_sheet("BTCUSDT"));
  EXPECT_EQ(workflow_revision(), revision + 1) << "the hard limits set once";
  EXPECT_EQ(held_limits(), made->sheet_limits);
  // BTC has to disappear from each place that decides what is quoted: the workflow's resolved
  // limits, the agent's settings and the core's quoted assets.
  EXPECT_EQ(allowed(), std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(agent->current_settings().assets, std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(locked->core->quote_assets(), std::vector<std::string>{"ETHUSDT"});
  // Only a custom quotes change latches the Make lane, so its epoch and its configuration revision
  // stay put here.
  EXPECT_EQ(make->epoch(), epoch) << "not latched";
  EXPECT_EQ(out->at("make").at("configurationRevision"), configuration);
  // The snapshot is emitted even though the Make configuration did not change.
  EXPECT_EQ(emitted.size(), 1u);
}

// Arguments that do not read are refused before anything runs: the pending review stays.
TEST_F(AssetSettingsCommands, MalformedArgumentsKeepThePendingReview) {
  share_with_commands();
  const auto [reviewed, review] =
      invoke("review_asset_settings", {{"accountId", account}, {"draft", util::json::to_value(sheet_off())}});
  ASSERT_TRUE(reviewed) << review.dump();
  const std::string token = review.at("token");
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // A missing field, a field of the wrong type and an incomplete draft. Each answer names the
  // argument, the command and the field or type at fault.
  const Case cases[] = {
      {"apply_asset_settings", {{"request", {{"token", token}}}},
       "invalid args `request` for command `apply_asset_settings`: missing field `confirmWidening`"},
      {"apply_asset_settings",
       {{"request", {{"token", token}, {"confirmWidening", "yes"}}}},
       "invalid args `request` for command `apply_asset_settings`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"review_asset_settings", {{"accountId", account}, {"draft", {{"revision", 4}}}},
       "invalid args `draft` for command `review_asset_settings`: missing field `schemaVersion`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto [resolved, value] = invoke(c.command, c.args);
    EXPECT_FALSE(resolved);
    EXPECT_EQ(value, c.answer);
  }
  // The original token still works after the malformed calls, including the malformed review,
  // which did not replace it. The request leaves the Make draft version out, which reads as none.
  const auto [resolved, value] = invoke(
      "apply_asset_settings", {{"request", {{"token", token}, {"confirmWidening", false}}}});
  ASSERT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.at("preferences").at("revision"), 5);
  EXPECT_EQ(allowed(), std::vector<std::string>{"ETHUSDT"});
}

// A save whose file was moved into place counts as saved even when the folder flush after the
// move fails: the quoted assets follow it.
TEST_F(AssetSettingsCommands, ASaveMovedIntoPlaceCountsAsSaved) {
  // The real write runs first, so the new file is in place before the failure is reported.
  const asset_settings::FileWriter flush_fails = [](const std::filesystem::path& target,
                                                    std::string_view content)
      -> std::expected<void, util::fs::WriteFailure> {
    // A write that truly failed is passed on as it is. Only a completed one is turned into a
    // failure of the directory flush, the single step this test is about.
    if (auto moved = asset_settings::default_writer()(target, content); !moved) return moved;
    return std::unexpected(util::fs::WriteFailure{util::fs::WriteStep::sync_directory, "no flush"});
  };
  registry = std::make_shared<asset_settings::Registry>(data, "real", flush_fails);
  // The session still holds the registry from the constructor, so it is given the new one too, or
  // the commands and the session would work through different registries.
  make->with_asset_settings(registry);

  const auto made = review(sheet_off());
  ASSERT_TRUE(made) << made.error();
  const auto out = apply({made->token, std::nullopt, false});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->preferences.revision, 5u);
  EXPECT_FALSE(saved().allows_sheet("BTCUSDT"));
  // The core follows the saved document. Treating the reported failure as unsaved would leave BTC
  // quoted while the file already has it off the sheet.
  EXPECT_EQ(locked->core->quote_assets(), std::vector<std::string>{"ETHUSDT"});
}

}  // namespace
}  // namespace exchange::real::asset_commands_test
