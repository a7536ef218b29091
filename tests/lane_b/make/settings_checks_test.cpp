/*
 * Exercises the helpers that change a saved configuration and its draft, on plain values and
 * without a session. A draft, once staged, takes the place of the applied settings for readers of
 * the draft, and its revision comes from a counter file. The refusal cases compare the state
 * before and after, since a failed change must leave what was saved as it was.
 */
#include "lane_b/make/settings_checks.hpp"

#include <gtest/gtest.h>

#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

TEST(MakeConfiguration, RaisingClearsTheReviewAndStopsAtTheLastSafeInteger) {
  store::Saved saved;
  saved.configuration_revision = 6;
  saved.reviewed_configuration = 6;
  ASSERT_TRUE(raise_configuration(saved));
  EXPECT_EQ(saved.configuration_revision, 7u);
  EXPECT_FALSE(saved.reviewed_configuration);

  // This is 2^53 - 1, the last integer up to which a double holds every whole number exactly. One
  // more is refused, and the review must survive the refusal along with the revision.
  saved.configuration_revision = 9'007'199'254'740'991;
  saved.reviewed_configuration = saved.configuration_revision;
  const store::Saved before = saved;
  EXPECT_EQ(raise_configuration(saved).error(),
            types::MakeError(types::ErrorCode::invalidInput, types::sentence::kInvalidInput));
  EXPECT_EQ(saved, before);
}

TEST(MakeSettingsDraft, DraftSettingsAndTheCatalog) {
  store::Saved saved;
  saved.settings.concurrency = 3;
  EXPECT_EQ(draft_settings(saved).concurrency, 3u);
  saved.settings_draft = types::SettingsDraft{5, saved.settings};
  // Only the draft's copy changes: the applied settings still say 3, so reading 9 shows that the
  // draft wins.
  saved.settings_draft->settings.concurrency = 9;
  EXPECT_EQ(draft_settings(saved).concurrency, 9u);

  Facts facts;
  for (const char* symbol : {"ETHUSDT", "BTCUSDT", "ETHUSDT"}) {
    facts.take_assets.push_back(take::TakeAsset{{symbol, "binance-spot", "s"}, "0.1"});
  }
  // The catalog is sorted and drops the repeated ETHUSDT, while make_assets keeps the three
  // entries in order so that they convert back unchanged.
  EXPECT_EQ(catalog(facts), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  const auto shown = make_assets(facts.take_assets);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].tick_size, "0.1");
  EXPECT_EQ(take_assets(shown), facts.take_assets);
}

TEST(MakeSettingsDraft, StagingDrawsARevisionAndAFailureKeepsTheDraft) {
  util_test::TempDir dir;
  const auto counter = dir.path() / "real" / "acct.json";
  store::Saved saved;
  Facts facts;
  types::MakeSettings proposed = saved.settings;
  proposed.concurrency = 7;
  ASSERT_TRUE(stage_settings(saved, proposed, facts, counter));
  ASSERT_TRUE(saved.settings_draft);
  EXPECT_EQ(saved.settings_draft->revision, 1u);
  EXPECT_EQ(saved.settings_draft->settings.concurrency, 7u);

  const auto kept = saved.settings_draft;
  // These lie just outside the accepted range of 1 to 50. Neither refusal uses up a revision: the
  // next success draws 2, not 4.
  for (const std::size_t concurrency : {std::size_t{0}, std::size_t{51}}) {
    proposed.concurrency = concurrency;
    EXPECT_EQ(stage_settings(saved, proposed, facts, counter).error().code,
              types::ErrorCode::invalidInput);
    EXPECT_EQ(saved.settings_draft, kept);
  }
  proposed.concurrency = 50;
  ASSERT_TRUE(stage_settings(saved, proposed, facts, counter));
  EXPECT_EQ(saved.settings_draft->revision, 2u);
}

}  // namespace
}  // namespace lane_b::make
