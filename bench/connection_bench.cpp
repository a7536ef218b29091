// A price tick from a loopback socket to the published exchange snapshot — read through the
// client-role WebSocket, decoded, applied to a copy of the snapshot by the protocol state and
// published — side by side with the decode of the same frame alone.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/protocol/client_protocol.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "exchange/real/publisher.hpp"
#include "platform/http/connection.hpp"
#include "platform/ws/stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Drives both ends of a loopback connection from one thread. Each iteration writes a ready-made
// frame into the server socket, then runs the io_context until a coroutine on the client side has
// read and published it. The protocol state, publisher and session live through the whole loop, so
// each tick is applied on top of the last published snapshot. Failures inside the coroutine only
// clear a flag, which is examined after the loop.
constexpr std::string_view kTickFrame =
    R"({"type":"price_tick","id":null,"server_ts":1767225600000,"payload":{"source":"binance-spot",)"
    R"("asset":"BTCUSDT","price":"100123.45","observed_at":1767225599870}})";

// The frame as a server sends it: unmasked, one text frame.
std::string server_frame(std::string_view text) {
  std::string out;
  // 0x81 is the final-fragment bit with opcode 1, text.
  out.push_back(static_cast<char>(0x81));
  // A length below 126 fits in the second byte itself; the value 126 there announces a 16-bit
  // big-endian length instead. kTickFrame has 159 bytes, so it takes the second form: 126, 0x00,
  // 0x9F, which makes a frame of 163 bytes.
  if (text.size() < 126) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(text.size() & 0xFF));
  }
  out.append(text);
  return out;
}

void BM_DecodeTick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(kTickFrame));
}

void BM_TickSocketToSnapshot(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connection = std::make_shared<platform::http::Connection>();
  connection->tcp.emplace(io);
  // This blocking connect can finish before accept() is called, because the listening socket
  // queues the connection in the kernel.
  connection->tcp->socket().connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // Turns off Nagle's algorithm, so a small frame is not held back waiting for an acknowledgement.
  server.set_option(tcp::no_delay(true));
  auto stream = platform::ws::Stream::adopt(connection);
  exchange::protocol::ClientProtocol protocol;
  exchange::real::Publisher publisher{exchange::ExchangeSnapshot{}};
  const auto session = publisher.begin_session();
  const std::string frame = server_frame(kTickFrame);
  bool ok = true;

  for (auto _ : state) {
    asio::write(server, asio::buffer(frame));
    // The coroutine uses the locals by reference, which holds because io.run() below drives it
    // before they go away. With detached nobody receives a result, so ok carries the outcome.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto item = co_await stream->next();
          const auto* text = item ? std::get_if<platform::ws::Text>(&*item) : nullptr;
          if (text == nullptr) {
            ok = false;
            co_return;
          }
          auto decoded = exchange::protocol::wire::decode_ws(text->data);
          if (!decoded) {
            ok = false;
            co_return;
          }
          // The protocol changes a private copy and replace() publishes it only after apply()
          // succeeds. The cost of the copy is part of the figure.
          exchange::ExchangeSnapshot copy = *publisher.current();
          auto outcome = protocol.apply(std::move(*decoded), copy);
          if (!outcome) {
            ok = false;
            co_return;
          }
          publisher.replace(session, std::move(copy));
        },
        asio::detached);
    io.restart();
    io.run();
  }
  // ok is never set back to true, so one lost tick in any iteration stops the program here.
  if (!ok) {
    std::fprintf(stderr, "the tick did not reach the snapshot\n");
    std::abort();
  }
}

}  // namespace

BENCHMARK(BM_DecodeTick);
BENCHMARK(BM_TickSocketToSnapshot);
BENCHMARK_MAIN();
