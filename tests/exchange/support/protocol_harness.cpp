/*
 * Feeds text to the protocol state and publishes the result. `ws` and `http` differ only in the
 * decoder; both end in `publish`, which applies the message to a copy of the snapshot and then
 * answers the reads it asks for by calling `http` again. One frame can therefore run a whole chain
 * of reads before the call returns. A test starts from `connect`, which sends a catalog frame, or
 * from `listed`, which writes the fields directly.
 */
#include "exchange/support/protocol_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "exchange/protocol/wire/decode.hpp"

namespace exchange::protocol::testing {

std::string frame(std::string_view type, std::optional<std::uint64_t> id, std::string_view payload,
                  std::optional<std::string> cursor, std::int64_t server_ts) {
  std::string out = R"({"type":")" + std::string(type) + R"(","id":)";
  // Without an id the frame says `"id":null` and has no `received_at`; the payload and cursor go
  // in unescaped, so callers pass text that is already valid JSON.
  out += id ? std::to_string(*id) : "null";
  out += R"(,"server_ts":)" + std::to_string(server_ts);
  if (id) out += R"(,"received_at":)" + std::to_string(server_ts - 1);
  if (cursor) out += R"(,"cursor":")" + *cursor + '"';
  out += R"(,"payload":)" + std::string(payload) + "}";
  return out;
}

// The wall clock lambda reads `wall_ms` at each call, so a test moves the time by assigning the
// member.
Harness::Harness() : protocol(clock, [this] { return wall_ms; }) {}

util::Result<Outcome> Harness::publish(util::Result<wire::Decoded> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Only the snapshot is copied; `protocol` itself is changed in place.
  ExchangeSnapshot copy = snapshot;
  auto outcome = protocol.apply(std::move(*decoded), copy);
  if (!outcome) return outcome;  // the copy is dropped
  snapshot = std::move(copy);
  for (const std::string& path : outcome->reads) {
    reads.push_back(path);
    const auto body = bodies.find(path);
    if (body == bodies.end()) {
      unanswered.push_back(path);
      continue;
    }
    // A nested read publishes its own snapshot on top of this one. Only its error is passed on; on
    // success the caller gets the outcome of the first message.
    if (auto answered = http(path, body->second); !answered) return answered;
  }
  return outcome;
}

util::Result<Outcome> Harness::ws(std::string_view text) { return publish(wire::decode_ws(text)); }

util::Result<Outcome> Harness::http(std::string_view path, std::string_view body) {
  return publish(wire::decode_http(path, body));
}

util::Result<std::string> Harness::send(const Request& request, bool partial) {
  return protocol.encode_sheet_mode(request, partial);
}

void Harness::listed(std::vector<std::string> symbols, std::string account) {
  protocol.account_id = std::move(account);
  protocol.listed_assets.emplace(symbols.begin(), symbols.end());
  // Built before `symbols` is moved into the snapshot below.
  std::vector<assets::AssetInfo> infos;
  for (auto& symbol : symbols) infos.push_back(assets::AssetInfo{symbol, "USDT", std::nullopt});
  snapshot.catalog_symbols = std::move(symbols);
  snapshot.catalog_assets = std::move(infos);
}

util::Result<Outcome> Harness::connect(std::string account, std::int64_t server_ts) {
  protocol.connected();
  const std::string payload =
      R"({"protocol_version":"1","account_id":")" + account +
      R"(","capabilities":{},"sources":[{"id":"binance-spot","quote_currency":"USDT",)"
      R"("settlement":"spot_1m_candle_close_ending_at_T","assets":[{"asset":"BTCUSDT"},)"
      R"({"asset":"ETHUSDT"}]}]})";
  return ws(frame("catalog", std::nullopt, payload, std::nullopt, server_ts));
}

void Harness::expect_golden(std::string_view name) const {
  const std::string path =
      std::string(VELTRANO_TEST_DIR) + "/exchange/protocol/golden/" + std::string(name) + ".json";
  const std::string actual = snapshot.to_text() + "\n";
  // Only a first character of `1` rewrites the file, and then nothing is compared.
  if (const char* update = std::getenv("VELTRANO_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

}  // namespace exchange::protocol::testing
