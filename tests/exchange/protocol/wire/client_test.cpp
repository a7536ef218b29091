/*
 * Pins what goes out to the exchange: the exact JSON text that serialize appends, and the values
 * at which validate turns from accepting a frame to refusing it. Small builders produce valid
 * sheets and updates, so a case can change one thing and tie the result to it. The later tests
 * cover the step before that, where Asset records become the patches the frames carry, and the
 * step after it, where encode_frame checks a frame and returns its text.
 */
#include "exchange/protocol/wire/client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/sheet_frame.hpp"

namespace exchange::protocol::wire {
namespace {

constexpr const char* kInvalid = "Exchange sent an invalid message";

// The result is unwrapped without a check, so callers pass only text that AssetName::parse
// accepts.
AssetName name(const char* text) { return AssetName::parse(text).value(); }

// Puts the same value at all six points. It must be finite, because from_points refuses anything
// else; tests that need NaN or infinity write to the fields directly.
VolPatch grid(double v = 0.5) {
  return VolPatch::from_points({{"1m", v}, {"5m", v}, {"15m", v}, {"1h", v}, {"4h", v}, {"1d", v}})
      .value();
}

// Sets all three members, as a full sheet requires. The defaults lie inside the accepted ranges,
// so a test that changes one of them knows what caused a refusal.
ParamsPatch full(double vol = 0.5, double edge = 0.02, std::uint64_t max_size = 10) {
  return ParamsPatch{grid(vol), edge, max_size};
}

// The id goes in twice, as the frame id and as the payload's update_id, because validate refuses a
// pair that differs. Tests of that rule therefore build their frames by hand.
Client sheet(std::uint64_t id, FullSheetAssets assets, std::optional<std::string> reason = {}) {
  return Client{
      Client::Sheet{id, FullSheet{id, "std-v1", 12, std::move(assets), std::move(reason)}}};
}

// The initializers are positional and follow PartialSheet's member order, with reason first. The
// expected JSON shows the same order: reason, update_id, ttl_s, assets. An argument left empty
// stays absent from the payload.
Client update(std::uint64_t id, std::optional<PartialSheetAssets> assets,
              std::optional<std::uint64_t> ttl_s = {}, std::optional<std::string> reason = {}) {
  return Client{
      Client::SheetUpdate{id, PartialSheet{std::move(reason), id, ttl_s, std::move(assets)}}};
}

// Starts from an empty string because serialize appends and does not clear its buffer.
std::string text(const Client& client) {
  std::string out;
  Client::serialize(client, out);
  return out;
}

// Keeps only pass or fail; the error text is checked through encode_frame at the end of the file.
bool valid(const Client& client) { return Client::validate(client).has_value(); }

// Fixes details that a comparison of parsed JSON would miss: member order, number format and
// escaping. A whole double keeps its fraction, so vol 1.0 is written as 1.0 and edge 0 as 0.0.
// Absence has two forms: an asset without a patch and a resume without a cursor are written as
// null, while an unset edge, ttl_s, assets or reason is left out.
TEST(ClientFrames, AreWrittenByteForByte) {
  // The assets are handed over out of order on purpose. XRPUSDT, BTCUSDT, ETHUSDT comes out as
  // BTCUSDT, ETHUSDT, XRPUSDT, so the text does not depend on the order of insertion. Inside vol
  // the points run by duration from 1m to 1d.
  const struct {
    Client frame;
    const char* text;
  } cases[] = {
      {Client{Client::Heartbeat{}}, R"({"type":"heartbeat","payload":{}})"},
      {Client{Client::GetSheet{7, {}}}, R"({"type":"get_sheet","id":7,"payload":{}})"},
      {Client{Client::GetAccount{8, {}}}, R"({"type":"get_account","id":8,"payload":{}})"},
      {Client{Client::CancelAllSheets{9, Mutation{9}}},
       R"({"type":"cancel_all_sheets","id":9,"payload":{"update_id":9}})"},
      {Client{Client::Resume{10, Resume{}}},
       R"({"type":"resume","id":10,"payload":{"cursor":null}})"},
      {Client{Client::Resume{11, Resume{"c-100"}}},
       R"({"type":"resume","id":11,"payload":{"cursor":"c-100"}})"},
      {sheet(12, {{name("XRPUSDT"), full(0.25)},
                  {name("BTCUSDT"), full(1.0, 0.015, 100)},
                  {name("ETHUSDT"), full(0.1, 0, 3)}}),
       R"({"type":"sheet","id":12,"payload":{"update_id":12,"model":"std-v1","ttl_s":12,"assets":{)"
       R"("BTCUSDT":{"vol":{"1m":1.0,"5m":1.0,"15m":1.0,"1h":1.0,"4h":1.0,"1d":1.0},"edge":0.015,"max_size":100},)"
       R"("ETHUSDT":{"vol":{"1m":0.1,"5m":0.1,"15m":0.1,"1h":0.1,"4h":0.1,"1d":0.1},"edge":0.0,"max_size":3},)"
       R"("XRPUSDT":{"vol":{"1m":0.25,"5m":0.25,"15m":0.25,"1h":0.25,"4h":0.25,"1d":0.25},"edge":0.02,"max_size":10}}}})"},
      {sheet(13, {{name("BTCUSDT"), full()}}, "tab\there \"quoted\""),
       R"({"type":"sheet","id":13,"payload":{"update_id":13,"model":"std-v1","ttl_s":12,"assets":{)"
       R"("BTCUSDT":{"vol":{"1m":0.5,"5m":0.5,"15m":0.5,"1h":0.5,"4h":0.5,"1d":0.5},"edge":0.02,"max_size":10}},)"
       R"("reason":"tab\there \"quoted\""}})"},
      {update(
           14,
           PartialSheetAssets{
               {name("SOLUSDT"), std::nullopt},
               {name("BTCUSDT"), ParamsPatch{VolPatch::from_points({{"1h", 0.4}}).value(), {}, 5}}},
           std::nullopt, "news"),
       R"({"type":"sheet_update","id":14,"payload":{"reason":"news","update_id":14,"assets":{)"
       R"("BTCUSDT":{"vol":{"1h":0.4},"max_size":5},"SOLUSDT":null}}})"},
      {update(15, std::nullopt, 12, ""),
       R"({"type":"sheet_update","id":15,"payload":{"reason":"","update_id":15,"ttl_s":12}})"},
  };
  for (const auto& c : cases) {
    // Ties the expected text to frames that also pass the check, so no case pins the form of a
    // frame that encode_frame would refuse.
    EXPECT_TRUE(valid(c.frame)) << c.text;
    EXPECT_EQ(text(c.frame), c.text);
  }
}

// The prefix must survive, so a caller can collect output in one buffer but has to clear it before
// reusing it for a separate frame.
TEST(ClientFrames, SerializeAppendsToTheBuffer) {
  std::string out = "> ";
  Client::serialize(Client{Client::Heartbeat{}}, out);
  EXPECT_EQ(out, R"(> {"type":"heartbeat","payload":{}})");
}

TEST(ClientValidate, ChecksIdsAndUpdateIds) {
  // This is 2^53 - 1, the top of the range in which a double keeps neighbouring integers apart.
  // JSON readers that hold numbers as doubles could confuse larger ids.
  constexpr std::uint64_t kMax = 9007199254740991;
  // Range and equality are separate rules. The pair 5 and 6 is refused although both numbers are
  // in range, and kMax + 1 on both sides is refused although they match. The update with ids 5 and
  // 6 carries a valid ttl_s of 12, so only the mismatch can fail it. A heartbeat has no id to
  // check.
  const struct {
    Client frame;
    bool ok;
  } cases[] = {
      {Client{Client::GetSheet{0, {}}}, false},
      {Client{Client::GetSheet{1, {}}}, true},
      {Client{Client::GetAccount{kMax, {}}}, true},
      {Client{Client::GetAccount{kMax + 1, {}}}, false},
      {Client{Client::Resume{0, {}}}, false},
      {Client{Client::CancelAllSheets{5, Mutation{5}}}, true},
      {Client{Client::CancelAllSheets{5, Mutation{6}}}, false},
      {Client{Client::CancelAllSheets{kMax + 1, Mutation{kMax + 1}}}, false},
      {Client{Client::Sheet{5, FullSheet{6, "std-v1", 12, {{name("BTCUSDT"), full()}}, {}}}},
       false},
      {Client{Client::SheetUpdate{5, PartialSheet{{}, 6, 12, {}}}}, false},
      {sheet(0, {{name("BTCUSDT"), full()}}), false},
      {Client{Client::Heartbeat{}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.frame), c.ok) << text(c.frame);
}

TEST(ClientValidate, ChecksTheFullSheet) {
  // Builds a new valid frame on each call and hands its payload over by reference, so no change
  // carries over into the next check.
  auto with = [](auto change) {
    Client frame = sheet(3, {{name("BTCUSDT"), full()}});
    change(std::get<Client::Sheet>(frame.frame).payload);
    return valid(frame);
  };
  // The control case: the untouched sheet passes, so each refusal below comes from its own change.
  EXPECT_TRUE(with([](FullSheet&) {}));
  // The model is compared exactly, including upper and lower case.
  EXPECT_FALSE(with([](FullSheet& s) { s.model = "STD-v1"; }));
  EXPECT_FALSE(with([](FullSheet& s) { s.model = "std-v2"; }));
  EXPECT_FALSE(with([](FullSheet& s) { s.ttl_s = 0; }));
  EXPECT_TRUE(with([](FullSheet& s) { s.ttl_s = 1; }));
  EXPECT_TRUE(with([](FullSheet& s) { s.ttl_s = 60; }));
  EXPECT_FALSE(with([](FullSheet& s) { s.ttl_s = 61; }));
  EXPECT_FALSE(with([](FullSheet& s) { s.assets.clear(); }));
  // Edge, max_size and vol are optional in the shared patch type because an update may leave them
  // out. A full sheet may not, so dropping one of them is refused here.
  EXPECT_FALSE(with([](FullSheet& s) { s.assets.begin()->second.edge.reset(); }));
  EXPECT_FALSE(with([](FullSheet& s) { s.assets.begin()->second.max_size.reset(); }));
  EXPECT_FALSE(with([](FullSheet& s) { s.assets.begin()->second.vol.reset(); }));
  EXPECT_FALSE(
      with([](FullSheet& s) { s.assets.begin()->second.vol->d1.reset(); }));  // five points
  // A vol that is present but has no points is a different state from a missing vol, and is
  // refused as well.
  EXPECT_FALSE(with([](FullSheet& s) { s.assets.begin()->second.vol = VolPatch{}; }));
}

// Each case puts one value into an otherwise valid sheet and update.
TEST(ClientValidate, AppliesTheValueRules) {
  // nextafter gives the closest double above the limit, so the pair 10.0 and above_ten shows that
  // the limit itself is included and that nothing beyond it passes.
  const double above_ten = std::nextafter(10.0, 20.0);
  const double above_edge = std::nextafter(0.999, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty optional means that this value is left alone. The lower bounds differ: vol must be
  // above zero, so 0 and -0 fail while 5e-324, the smallest positive double, passes; edge may be
  // zero with either sign. NaN needs its own cases because every ordered comparison with it is
  // false, so a check that only looks for values out of range would let it through.
  const struct {
    const char* what;
    std::optional<double> vol;
    std::optional<double> edge;
    std::optional<std::uint64_t> max_size;
    bool ok;
  } cases[] = {
      {"vol 10", 10.0, {}, {}, true},
      {"vol just above 10", above_ten, {}, {}, false},
      {"vol 0", 0.0, {}, {}, false},
      {"vol -0", -0.0, {}, {}, false},
      {"vol NaN", nan, {}, {}, false},
      {"vol infinity", inf, {}, {}, false},
      {"vol 5e-324", 5e-324, {}, {}, true},
      {"edge 0.999", {}, 0.999, {}, true},
      {"edge just above 0.999", {}, above_edge, {}, false},
      {"edge -0", {}, -0.0, {}, true},
      {"edge 0", {}, 0.0, {}, true},
      {"edge negative", {}, -0.001, {}, false},
      {"edge NaN", {}, nan, {}, false},
      {"max_size 0", {}, {}, 0, false},
      {"max_size 1", {}, {}, 1, true},
      {"max_size 2^53 - 1", {}, {}, 9007199254740991, true},
      {"max_size 2^53", {}, {}, 9007199254740992, false},
  };
  for (const auto& c : cases) {
    // Values are put in directly: from_points refuses a value that is not finite.
    ParamsPatch patch = full();
    // Only the 1h point changes. The other five stay at 0.5, so the result shows that a single bad
    // point is enough to refuse the sheet.
    if (c.vol) patch.vol->h1 = *c.vol;
    if (c.edge) patch.edge = *c.edge;
    if (c.max_size) patch.max_size = *c.max_size;
    EXPECT_EQ(valid(sheet(4, {{name("BTCUSDT"), patch}})), c.ok) << "sheet, " << c.what;

    // The update carries nothing but the value under test, which also shows that one point, an
    // edge or a max_size is enough on its own.
    ParamsPatch partial;
    // Without a vol value the member stays unset. An empty VolPatch here would be refused by
    // itself and hide the result for edge or max_size.
    if (c.vol)
      partial.vol = VolPatch{.m1 = {}, .m5 = {}, .m15 = {}, .h1 = *c.vol, .h4 = {}, .d1 = {}};
    partial.edge = c.edge;
    partial.max_size = c.max_size;
    EXPECT_EQ(valid(update(4, PartialSheetAssets{{name("BTCUSDT"), partial}})), c.ok)
        << "update, " << c.what;
  }
}

TEST(ClientValidate, ChecksThePartialSheet) {
  const ParamsPatch edge_only{{}, 0.02, {}};
  // Absent and empty are told apart at each level. Missing assets are fine when ttl_s is there,
  // but an empty asset map is refused even with ttl_s. An asset with no patch is valid and is
  // written as null, while a patch that sets nothing is refused, as is a vol without points beside
  // a good edge.
  const struct {
    const char* what;
    Client frame;
    bool ok;
  } cases[] = {
      {"neither ttl_s nor assets", update(5, std::nullopt), false},
      {"ttl_s alone", update(5, std::nullopt, 12), true},
      {"ttl_s 0", update(5, std::nullopt, 0), false},
      {"ttl_s 61", update(5, std::nullopt, 61), false},
      {"assets without entries", update(5, PartialSheetAssets{}), false},
      {"assets without entries, with ttl_s", update(5, PartialSheetAssets{}, 12), false},
      {"entry without a patch", update(5, PartialSheetAssets{{name("BTCUSDT"), std::nullopt}}),
       true},
      {"patch with nothing", update(5, PartialSheetAssets{{name("BTCUSDT"), ParamsPatch{}}}),
       false},
      {"edge alone", update(5, PartialSheetAssets{{name("BTCUSDT"), edge_only}}), true},
      {"vol without points, with an edge",
       update(5, PartialSheetAssets{{name("BTCUSDT"), ParamsPatch{VolPatch{}, 0.02, {}}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.frame), c.ok) << c.what;
}

TEST(ClientValidate, ChecksTheReason) {
  const std::string two_bytes = "\xC3\xA9";        // é
  const std::string three_bytes = "\xE2\x82\xAC";  // €
  std::string multi;
  for (int i = 0; i < 70; ++i) multi += two_bytes + three_bytes;  // 140 characters, 350 bytes
  // The limit counts characters, not bytes: multi holds 350 bytes and passes, and one more letter
  // makes it 141 characters. Line breaks are refused in their Unicode forms too, while a tab
  // passes. The literals are split before the b because b is a hex digit, and \x85b would be read
  // as one escape.
  const struct {
    const char* what;
    std::string reason;
    bool ok;
  } cases[] = {
      {"140 multi-byte characters", multi, true},
      {"141 characters", multi + "a", false},
      {"140 ASCII", std::string(140, 'a'), true},
      {"a tab", "left\tright", true},
      {"empty", "", true},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"U+0085",
       "a\xC2\x85"
       "b",
       false},
      {"U+2028",
       "a\xE2\x80\xA8"
       "b",
       false},
      {"U+2029",
       "a\xE2\x80\xA9"
       "b",
       false},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(sheet(6, {{name("BTCUSDT"), full()}}, c.reason)), c.ok) << "sheet, " << c.what;
    EXPECT_EQ(valid(update(6, std::nullopt, 12, c.reason)), c.ok) << "update, " << c.what;
  }
}

TEST(ClientValidate, ChecksTheResumeCursor) {
  // Id 1 is valid, so the cursor alone decides. No cursor is allowed, an empty one is not, and 512
  // bytes is the last accepted length.
  const auto resume = [](std::optional<std::string> cursor) {
    return valid(Client{Client::Resume{1, Resume{std::move(cursor)}}});
  };
  EXPECT_TRUE(resume(std::nullopt));
  EXPECT_TRUE(resume(std::string(512, 'c')));
  EXPECT_FALSE(resume(std::string(513, 'c')));
  EXPECT_FALSE(resume(std::string()));
}

TEST(VolPatchFromPoints, TakesOnlyGridLabelsAndFiniteValues) {
  const auto patch = VolPatch::from_points({{"1m", 0.5}, {"1d", 2.0}});
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->m1, 0.5);
  EXPECT_EQ(patch->d1, 2.0);
  EXPECT_FALSE(patch->h1);
  // points() lists only the points that are set. The map sorts its keys, so the order written here
  // does not matter.
  EXPECT_EQ(patch->points(), (std::map<std::string, double>{{"1d", 2.0}, {"1m", 0.5}}));
  EXPECT_TRUE(VolPatch::from_points({}).value().points().empty());

  EXPECT_EQ(VolPatch::from_points({{"2m", 0.5}}).error(), kInvalid);
  // Labels are case-sensitive: 1M is not taken for 1m.
  EXPECT_EQ(VolPatch::from_points({{"1M", 0.5}}).error(), kInvalid);
  EXPECT_EQ(VolPatch::from_points({{"1m", std::nan("")}}).error(), kInvalid);
  // One bad value refuses the whole patch, even though the 1m point beside it is good.
  EXPECT_EQ(VolPatch::from_points({{"1m", 0.5}, {"4h", -std::numeric_limits<double>::infinity()}})
                .error(),
            kInvalid);
}

// The map orders labels as text, so 15m comes before 1d because the character 5 sorts before d.
// This differs from the order by duration in the serialized frames, so code that writes frames
// cannot simply walk points().
TEST(VolPatchPoints, ListsAFullGridInLabelByteOrder) {
  std::string labels;
  for (const auto& [label, value] : grid().points()) labels += label + " ";
  EXPECT_EQ(labels, "15m 1d 1h 1m 4h 5m ");
}

}  // namespace
}  // namespace exchange::protocol::wire

namespace exchange::protocol {
namespace {

// Declared again because the constant above belongs to the nested wire namespace, which lookup
// from here does not search.
constexpr const char* kInvalid = "Exchange sent an invalid message";

TEST(Params, ComesFromTheFullGridElseTheSinglePoints) {
  Asset asset;
  asset.symbol = "BTCUSDT";
  asset.vol = VolGrid{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  asset.points = {{"1m", 9.0}};  // ignored when a full grid is there
  asset.edge = 0.02;
  const auto patch = params(asset).value();
  EXPECT_EQ(patch.vol->points(),
            (std::map<std::string, double>{
                {"1m", 0.1}, {"5m", 0.2}, {"15m", 0.3}, {"1h", 0.4}, {"4h", 0.5}, {"1d", 0.6}}));
  EXPECT_EQ(patch.edge, 0.02);
  EXPECT_FALSE(patch.max_size);

  // Once the grid is gone, the single point that was ignored above is used.
  asset.vol.reset();
  EXPECT_EQ(params(asset).value().vol->points(), (std::map<std::string, double>{{"1m", 9.0}}));

  // With neither source vol stays unset. An empty patch would not do, since validate refuses a vol
  // without points.
  asset.points.clear();
  EXPECT_FALSE(params(asset).value().vol);

  // A label off the grid fails the conversion as a whole; the good 1m point is not kept.
  asset.points = {{"1m", 0.5}, {"2m", 0.4}};
  EXPECT_EQ(params(asset).error(), kInvalid);
}

// The maps are keyed by name, which gives both the order and the handling of duplicates: three
// records with BTCUSDT twice become two entries, and the edge is 0.03 from the later one.
TEST(SheetAssets, ConvertTheQuotedAssetsInNameOrderTheLaterWinning) {
  Asset xrp{VolGrid{1, 1, 1, 1, 1, 1}, 0.01, 5, "XRPUSDT", {}, false};
  Asset btc{VolGrid{2, 2, 2, 2, 2, 2}, 0.02, 6, "BTCUSDT", {}, false};
  Asset btc_again = btc;
  btc_again.edge = 0.03;
  const auto full = sheet_assets({xrp, btc, btc_again}).value();
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full.begin()->first.str(), "BTCUSDT");
  EXPECT_EQ(full.begin()->second.edge, 0.03);

  Asset withdrawn = xrp;
  withdrawn.withdraw = true;
  // An update turns a withdrawn asset into an entry without a patch, which is written as null. The
  // two checks below test whether the optional is set, not what it holds.
  const auto partial = sheet_update_assets({withdrawn, btc}).value();
  EXPECT_FALSE(partial.at(wire::AssetName::parse("XRPUSDT").value()));
  EXPECT_TRUE(partial.at(wire::AssetName::parse("BTCUSDT").value()));
  // A full sheet never leaves an asset without parameters.
  EXPECT_TRUE(sheet_assets({withdrawn}).value().begin()->second.vol);

  // A name that breaks the rule fails the whole conversion, even next to a good asset. Nothing is
  // dropped silently on the way out.
  Asset lower = btc;
  lower.symbol = "btcusdt";
  EXPECT_EQ(sheet_assets({btc, lower}).error(), kInvalid);
  EXPECT_EQ(sheet_update_assets({lower}).error(), kInvalid);
  Asset bad_point = btc;
  // The grid has to go first, because points are ignored while it is there and the bad label would
  // not be seen.
  bad_point.vol.reset();
  bad_point.points = {{"2m", 0.4}};
  EXPECT_EQ(sheet_update_assets({bad_point}).error(), kInvalid);
}

// Id 0 fails validate, so the caller gets the error and no text.
TEST(EncodeFrame, RefusesWhatFailsTheCheckAndWritesTheRest) {
  EXPECT_EQ(encode_frame(wire::Client{wire::Client::GetSheet{0, {}}}).error(), kInvalid);
  EXPECT_EQ(encode_frame(wire::Client{wire::Client::GetSheet{3, {}}}).value(),
            R"({"type":"get_sheet","id":3,"payload":{}})");
}

}  // namespace
}  // namespace exchange::protocol
