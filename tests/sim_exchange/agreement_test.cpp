// The application's wire format and the simulated exchange agree: a session recorded from the
// simulator over real sockets (tests/sim_exchange/peer.py) decodes through decode_ws and
// decode_http, and every client frame the application writes is accepted by the simulator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/structure.hpp"
#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/sheet_frame.hpp"
#include "exchange/protocol/wire/client.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol {
namespace {

using wire::AssetName;
using wire::Client;
using wire::Closes;
using wire::FullSheet;
using wire::FullSheetAssets;
using wire::Mutation;
using wire::ParamsPatch;
using wire::PartialSheet;
using wire::PartialSheetAssets;
using wire::VolPatch;
using wire::decode_http;
using wire::decode_ws;

namespace fs = std::filesystem;

// The script is located through a directory macro set at build time, so the test does not depend
// on the folder it is started from.
const std::string kPeer = std::string(VELTRANO_TEST_DIR) + "/sim_exchange/peer.py";

// Runs the peer with its arguments; returns its standard output, or fails the test.
std::string run_peer(const std::string& args) {
  // The script path is quoted here, but `args` is pasted in as shell text, so callers put their
  // own quotes around any path they pass.
  const std::string command = "/usr/bin/python3 '" + kPeer + "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // ADD_FAILURE works in a function that returns a value, where an ASSERT macro would not
    // compile. The caller goes on with an empty string.
    ADD_FAILURE() << "could not start " << command;
    return {};
  }
  // Output is drained until fread returns 0, and only then is the child waited for; a child
  // blocked on a full pipe would never exit. Appending by count keeps short blocks and zero bytes
  // intact.
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose waits for the child and returns its wait status, so 0 means a normal exit with code 0.
  // Any other status records a failure but still hands back the output.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Owns one temporary directory for as long as it is in scope. As a local in a test it is also
// removed when an ASSERT returns early.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sim-agreement-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable
    // string and not a literal.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Parses one JSON value per line and skips blank lines. A malformed line throws, and a file that
// cannot be opened gives an empty list, which the caller's size checks turn into a failure.
std::vector<nlohmann::json> read_lines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// The payload variant each frame kind must decode into.
const std::map<std::string, std::size_t>& expected_variants() {
  // The numbers are positions in the decoded payload variant, so inserting or reordering an
  // alternative there means updating this table. Several kinds may share one position, as the
  // custom messages do with 0.
  static const std::map<std::string, std::size_t> table = {
      {"custom_quotes_withdraw_all_ack", 0}, {"heartbeat", 2}, {"feed_status", 3},
      {"history_page", 4}, {"positions_page", 5}, {"sheet_history_page", 6}, {"catalog", 7},
      {"account_snapshot", 8}, {"price_tick", 9}, {"fill", 10}, {"settlement", 11},
      {"recent_closes", 12}, {"sheet_snapshot", 13}, {"sheet_ack", 14},
      {"cancel_all_sheets_ack", 15}, {"resume_ack", 16}, {"error", 17},
      // The custom market's messages all decode into the custom message.
      {"custom_rfq_offer", 0}, {"custom_ack", 0}, {"custom_rfq_status", 0}, {"custom_quote", 0},
      {"custom_fill", 0}, {"custom_quote_outcome", 0}, {"custom_rfq_closed", 0}, {"custom_trade_print", 0},
      {"custom_settlement", 0}, {"custom_rfqs_page", 0}};
  return table;
}

TEST(SimExchangeAgreement, RecordedStreamAndBodiesDecode) {
  TempDir dir;
  // This run writes both files read below, so it has to come first.
  run_peer("record '" + dir.path.string() + "'");
  const auto frames = read_lines(dir.path / "frames.jsonl");
  const auto bodies = read_lines(dir.path / "bodies.jsonl");
  // These minimum sizes keep the loops below from passing on an empty or cut-off recording.
  ASSERT_GT(frames.size(), 20u);
  ASSERT_GE(bodies.size(), 8u);

  std::set<std::string> kinds;
  for (const auto& line : frames) {
    // Each line is a JSON string that holds a frame, so it is parsed twice: once to get the text
    // and once to read its type. The decoder receives the recorded text itself, not a reserialised
    // copy.
    const std::string text = line.get<std::string>();
    const std::string kind = nlohmann::json::parse(text).at("type").get<std::string>();
    kinds.insert(kind);
    const auto decoded = decode_ws(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << "\n" << text;
    // An unknown kind must stop the test here, because the end iterator may not be dereferenced
    // for the position check.
    const auto wanted = expected_variants().find(kind);
    ASSERT_NE(wanted, expected_variants().end()) << kind;
    EXPECT_EQ(decoded->payload.index(), wanted->second) << text;
    if (kind == "fill" || kind == "settlement" || kind == "custom_fill" || kind == "custom_settlement") {
      EXPECT_TRUE(decoded->cursor.has_value()) << text;
    }
  }
  // Counts distinct kinds, so a recording that loses a kind fails even if every frame decodes. The
  // table lists 27 kinds, so exactly three of them do not occur in the stream.
  EXPECT_EQ(kinds.size(), 24u);

  std::set<std::size_t> body_variants;
  for (const auto& entry : bodies) {
    const std::string path = entry.at("path").get<std::string>();
    const auto decoded = decode_http(path, entry.at("body").get<std::string>());
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << " for " << path;
    body_variants.insert(decoded->payload.index());
    if (path.starts_with("/market/")) {
      // std::get throws if a market path decoded into another alternative, so the path also fixes
      // the expected type.
      const auto& closes = std::get<Closes>(decoded->payload);
      EXPECT_TRUE(wire::closes(closes).has_value()) << path;
      EXPECT_GE(closes.candles.size(), 60u) << path;
    }
  }
  // Catalog, account, sheet snapshot, history, positions, sheet history and closes.
  EXPECT_EQ(body_variants, (std::set<std::size_t>{4, 5, 6, 7, 8, 12, 13}));
}

// Sends the frames to the simulator, one a line; each must pass its checks.
void expect_accepted(const std::vector<std::string>& texts) {
  TempDir dir;
  const fs::path file = dir.path / "frames.txt";
  {
    // The inner scope closes and flushes the stream before the peer opens the file. One frame per
    // line also requires that no encoded frame contains a raw newline.
    std::ofstream out(file);
    for (const auto& text : texts) out << text << "\n";
  }
  const auto verdicts = nlohmann::json::parse(run_peer("send '" + file.string() + "'"));
  // Equal sizes make the indexing below valid and show that no frame was skipped. This ASSERT
  // leaves only the helper, not the calling test.
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(verdicts[i], "accepted") << texts[i];
  }
}

// For literals that must be valid: value() throws if the parser rejects the name.
AssetName name(const char* text) { return AssetName::parse(text).value(); }

VolPatch points(std::map<std::string, double> values) {
  return VolPatch::from_points(std::move(values)).value();
}

TEST(SimExchangeAgreement, EveryClientFrameTheApplicationWritesIsAccepted) {
  // The smallest positive double, about 4.9e-324, checks that a tiny volatility is not written as
  // zero or in a form the simulator rejects.
  const double above_zero = std::numeric_limits<double>::denorm_min();
  std::string reason;
  for (int i = 0; i < 140; ++i) reason += "\xc3\xa9";  // 140 characters, 280 bytes
  // Quoted assets as the protocol state keeps them, turned into frame assets by its own conversions.
  std::vector<Asset> quoted;
  for (const char* symbol : {"XRPUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT", "ANTUSD"}) {
    quoted.push_back(Asset{VolGrid{0.5, 0.55, 0.6, 0.62, 0.65, 0.7}, 0.02, 25, symbol, {}, false});
  }
  const FullSheetAssets five = sheet_assets(quoted).value();
  // Three kinds of partial change: a single volatility point, numbers without volatility
  // (including a negative zero), and an asset with nothing but its last flag set.
  const PartialSheetAssets changes =
      sheet_update_assets({Asset{std::nullopt, std::nullopt, std::nullopt, "BTCUSDT", {{"1h", 0.45}}, false},
                           Asset{std::nullopt, -0.0, 3, "ETHUSDT", {}, false},
                           Asset{std::nullopt, std::nullopt, std::nullopt, "XRPUSDT", {}, true}})
          .value();
  FullSheetAssets extremes;
  // Mixes values at the edges: 10.0 beside the smallest positive double, and 9007199254740991,
  // which is 2^53 - 1, the top of the range where a double holds every integer exactly.
  extremes.emplace(name("BTCUSDT"), ParamsPatch{points({{"1m", 10.0}, {"5m", above_zero}, {"15m", 0.1},
                                                        {"1h", 0.2}, {"4h", 0.3}, {"1d", 0.4}}),
                                                0.999, 9007199254740991ULL});

  // Optional parts appear both absent and filled, such as a resume with no cursor and one of 512
  // characters. In the sheet, update and cancel entries the outer number equals the one inside the
  // body, for example 11 and 11.
  const std::vector<Client> clients = {
      Client{Client::Heartbeat{}},
      Client{Client::GetSheet{7, {}}},
      Client{Client::GetAccount{8, {}}},
      Client{Client::Resume{9, wire::Resume{std::nullopt}}},
      Client{Client::Resume{10, wire::Resume{std::string(512, 'c')}}},
      Client{Client::Sheet{11, FullSheet{11, "std-v1", 12, five, reason}}},
      Client{Client::Sheet{12, FullSheet{12, "std-v1", 60, extremes, std::string()}}},
      Client{Client::SheetUpdate{13, PartialSheet{"Tab\tand text", 13, std::nullopt, changes}}},
      Client{Client::SheetUpdate{14, PartialSheet{std::nullopt, 14, 1, std::nullopt}}},
      Client{Client::CancelAllSheets{9007199254740991ULL, Mutation{9007199254740991ULL}}},
  };
  std::vector<std::string> texts;
  for (const auto& client : clients) {
    const auto text = encode_frame(client);
    ASSERT_TRUE(text.has_value()) << text.error();
    texts.push_back(*text);
  }
  expect_accepted(texts);
}

TEST(SimExchangeAgreement, EveryCustomCommandFrameIsAccepted) {
  namespace gw = custom::gateway;
  // The structure comes from JSON through the application's own decoder, so the commands carry a
  // value that has passed its parsing. The result is checked before it is dereferenced below.
  const auto structure = util::json::decode<custom::Structure>(nlohmann::json::parse(R"({
      "version":"structure/v1","expiry":1767226800000,"size":"2.5",
      "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"call_spread","asset":"BTCUSDT","lower":"60000","upper":"61000",
                        "payout_usd":"10"}]}})"));
  ASSERT_TRUE(structure.has_value()) << structure.error();
  const std::vector<custom::Band> bands = {custom::Band{"BTCUSDT", "64000.5", "25"}};
  // Submit carries price bands while Update leaves them out, so both forms of the optional field
  // are encoded. Accept again uses 2^53 - 1.
  const std::vector<gw::Command> commands = {
      gw::Rfq{1, "mine-1", "compete", *structure, custom::Side::sell, 600, "12.5"},
      gw::Cancel{2, "r/1"},
      gw::Accept{3, "r1", "q1", 9007199254740991ULL},
      gw::Subscription{4, "s1", false, "BTC spreads", {"BTCUSDT", "ETHUSDT"}, true,
                       {custom::BlockKind::call_spread, custom::BlockKind::condition}, 900'000, 2'592'000'000,
                       "10000", 1},
      gw::Submit{5, "r1", "0.000001", 1767224600000, bands},
      gw::Update{6, "r1", "q1", 2, "3", 1767224600000, std::nullopt},
      gw::Withdraw{7, "r1", "q1", 3},
      custom::maker::WithdrawAll{8},
  };
  std::vector<std::string> texts;
  for (const auto& command : commands) {
    const auto text = command.ws(true);
    ASSERT_TRUE(text.has_value()) << command.name() << ": " << text.error();
    texts.push_back(*text);
  }
  expect_accepted(texts);
}

}  // namespace
}  // namespace exchange::protocol
