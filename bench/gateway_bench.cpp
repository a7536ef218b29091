// One authenticated read of the custom gateway over a kept-alive loopback connection, from the
// request to the decoded record, side by side with the decode alone (parse, schema check, record)
// of the same answer: the figure that matters is the ratio of the two.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "../tests/support/loopback_http.hpp"
#include "exchange/custom/gateway/gateway.hpp"
#include "util/json/json.hpp"

namespace {

namespace asio = boost::asio;
using exchange::custom::gateway::Credential;
using exchange::custom::gateway::Gateway;

// An open RFQ status: two assets, two blocks, no quotes yet.
constexpr std::string_view kStatus = R"({"rfq_id":"rfq_1","client_rfq_id":"my-rfq-1","contract":{"structure":{"version":"structure/v1","expiry":1767225600000,"size":"2.5","assets":[{"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},{"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],"payoff":{"sum":[{"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"},{"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.5","payout_usd":"25"}]}},"computed":{"max_payout_usd":"312.5","bound_kind":"exact","breakpoints":[{"asset":"BTCUSDT","prices":["0","95000","105000"]},{"asset":"ETHUSDT","prices":["0","3500.5"]}]}},"side":"buy","created_at":1767224400000,"window_ends_at":1767224700000,"status":"open","reason":null,"accepted_quote_id":null,"accepted_quote_version":null,"quotes":[{"rfq_id":"rfq_1","quote_id":"q_1","version":1,"maker_label":"Maker A","premium_usd":"120.5","valid_until":1767224650000,"bands":[{"asset":"BTCUSDT","ref_price":"100000","max_move_bps":"50"}],"losses":{"buyer_max_loss_usd":"120.5","seller_max_loss_usd":"192"},"status":"live","reason":null,"updated_at":1767224410000}],"fill":null,"updated_at":1767224410000})";

// Does the part of a read that needs no connection, on the same text and with the same message
// name as BM_AuthenticatedRead, so the two figures can be divided. A parse error is returned as
// this function's own error; otherwise the outcome of the decode is handed on unchanged.
util::Result<exchange::custom::Message> decode_alone() {
  auto parsed = util::json::ParsedText::parse(kStatus);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return exchange::custom::Message::decode("custom_rfq_status", *parsed, parsed->root());
}

void BM_DecodeStatus(benchmark::State& state) {
  // The timed loop discards its results, so without this check a refused answer would be timed as
  // if it were a decode.
  if (!decode_alone()) {
    std::fprintf(stderr, "the benchmark answer does not decode\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode_alone());
}

void BM_AuthenticatedRead(benchmark::State& state) {
  // The handler ignores the request and gives the same 200 answer each time, so neither the path
  // nor the credential affects what is decoded.
  loopback::Server server([](const loopback::Received&) {
    return loopback::json_reply(200, std::string(kStatus));
  });
  asio::io_context io;
  exchange::custom::gateway::GatewayOptions options;
  options.http.use_proxy = false;
  auto gateway = Gateway::make(server.base() + "/v1", std::move(options));
  const keychain::DeviceKey key{std::string("key-1"), std::string("acct-1"),
                                util::SecretBuffer("dk_live_benchmark_secret")};
  // Makes one read a blocking call: co_spawn queues the coroutine, io.run() carries it out on this
  // thread, and by then the future is ready, so get() does not wait. It dereferences gateway, so
  // it must not be called before gateway has been checked.
  const auto read = [&] {
    auto future = asio::co_spawn(
        io, (*gateway)->read("/custom-rfqs/rfq_1", "custom_rfq_status", Credential(key)),
        asio::use_future);
    // Needed from the second read on, since the previous run() left the context stopped and the
    // new coroutine would never start.
    io.restart();
    io.run();
    return future.get();
  };
  // The order matters: read() runs only if the gateway was made. This untimed read also opens the
  // connection that the timed reads reuse, which keeps connection setup out of the figure.
  if (!gateway || !read()) {
    std::fprintf(stderr, "the benchmark read fails\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(read());
  // The count covers the untimed read as well as the timed ones, so it must still be 1 however
  // many iterations ran. A second connection would mean that some timed read had also paid for
  // connecting.
  if (server.connections() != 1) {
    std::fprintf(stderr, "the connection was not kept alive\n");
    std::abort();
  }
}

BENCHMARK(BM_DecodeStatus);
BENCHMARK(BM_AuthenticatedRead);

}  // namespace

BENCHMARK_MAIN();
