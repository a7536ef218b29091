// The framer over a real socket: a WebSocket server of another implementation on 127.0.0.1, an
// upgrade written by hand, then messages, pings, closes and faults both ways.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "platform/ws/client_framer.hpp"
#include "platform/ws/handshake.hpp"
#include "support/child_process.hpp"

namespace platform::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The Python server of loopback_server.py, run by Debian's interpreter (which has `websockets`);
// it ends when its input closes.
class LoopbackServer {
 public:
  // Waits up to 20 seconds for the child's first line, which must be the port number in decimal. A
  // constructed object therefore has a port to connect to; without a line the constructor throws.
  LoopbackServer()
      : child_({"/usr/bin/python3", std::string(VELTRANO_TEST_DIR) + "/platform/ws/loopback_server.py"},
               true) {
    const auto first = read_line(std::chrono::seconds(20));
    if (!first) throw std::runtime_error("the loopback server did not start (is python3-websockets installed?)");
    port_ = static_cast<std::uint16_t>(std::stoi(*first));
  }

  std::uint16_t port() const { return port_; }

  // The server's next line of output, without its newline.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    // Empty when no line came within the timeout.
    return child_.read_line(timeout);
  }

 private:
  test_support::ChildProcess child_;
  std::uint16_t port_ = 0;
};

// One client connection: the socket after the upgrade and the framer wrapped around it.
struct Client {
  // The framer does no reading or writing itself: next carries bytes from the socket into it, and
  // flush carries its output back.
  tcp::socket socket;
  ClientFramer framer;
};

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F may have, hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Connects, performs the RFC 6455 opening handshake by hand and checks the 101 answer. Bytes the
// server sent after its answer's head are handed to the framer.
asio::awaitable<Client> upgrade(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::use_awaitable);
  // value() throws if no key could be drawn; converse then reports the exception as a test
  // failure.
  const std::string key = new_client_key().value();
  const std::string request = "GET /v1/ws?custom_rfqs=v1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string received;
  // Returns the size up to and including the blank line, but `received` may hold more, as the read
  // takes whatever has arrived.
  const std::size_t head_size = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(received), "\r\n\r\n", asio::use_awaitable);
  const std::string head = lower(received.substr(0, head_size));
  if (!head.starts_with("http/1.1 101 ")) throw std::runtime_error("no 101 answer: " + head);
  // Header names may come in either case, so the whole head was lowered and the expected value has
  // to be lowered with it. The leading line break ties the match to the start of a line.
  const std::string accept_line = "\r\nsec-websocket-accept: " + lower(accept_value(key)) + "\r\n";
  if (head.find(accept_line) == std::string::npos) {
    throw std::runtime_error("wrong accept value: " + head);
  }
  Client client{std::move(socket), ClientFramer()};
  // Without this, a frame that came in the same read as the 101 answer would be lost, and the
  // stream would go on in the middle of the data.
  client.framer.feed(std::string_view(received).substr(head_size));
  co_return client;
}

asio::awaitable<std::expected<Event, Failure>> next(Client& client) {
  // Asks the framer before the socket, because one read can bring several frames; reading first
  // could wait for bytes while an event is ready. A bad frame is returned as a Failure, while a
  // socket error is thrown. Replies that the framer queues on the way stay unsent until flush.
  for (;;) {
    auto event = client.framer.next_event();
    if (!event) co_return std::unexpected(event.error());
    if (*event) co_return std::move(**event);
    const std::span<char> space = client.framer.input_space();
    const std::size_t count = co_await client.socket.async_read_some(
        asio::buffer(space.data(), space.size()), asio::use_awaitable);
    client.framer.commit_input(count);
  }
}

asio::awaitable<void> flush(Client& client) {
  // A write may take just part of the bytes, so the view is fetched again after each consume and
  // the loop runs until nothing is left.
  while (!client.framer.output().empty()) {
    const std::string_view out = client.framer.output();
    const std::size_t written = co_await client.socket.async_write_some(
        asio::buffer(out.data(), out.size()), asio::use_awaitable);
    client.framer.consume_output(written);
  }
}

// `text` is a view, so its storage must last until the coroutine has used it. Awaiting the call
// directly, as the tests do, keeps a temporary string alive long enough.
asio::awaitable<void> send(Client& client, std::string_view text) {
  if (auto queued = client.framer.send_text(text); !queued) throw std::runtime_error(queued.error());
  co_await flush(client);
}

// Runs one conversation to its end on a single-threaded context, within 20 seconds.
void converse(std::function<asio::awaitable<void>()> conversation) {
  // `conversation` is a parameter and so outlives the context. That order matters: a coroutine
  // lambda reads its captures from the function object, even after a suspension.
  asio::io_context context;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, conversation(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // Returns as soon as the conversation ends, or after 20 seconds with `done` still false.
  context.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done) << "the conversation did not finish in time";
  // An exception inside the coroutine arrives here through the completion handler and becomes a
  // test failure with its text.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
}

class Loopback : public ::testing::Test {
 protected:
  // One server process serves the whole suite, and each conversation opens its own connection to
  // it.
  static void SetUpTestSuite() { server_ = new LoopbackServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The close the server received on the connection that ended last.
  static std::string server_saw() {
    // The server prints one line for each connection that ends, so a test must read exactly one
    // after each conversation; a line left unread would be taken for the next one's.
    return server_->read_line(std::chrono::seconds(10)).value_or("(nothing)");
  }

  static inline LoopbackServer* server_ = nullptr;
};

TEST_F(Loopback, ExchangesMessagesPingsAndACleanClose) {
  converse([]() -> asio::awaitable<void> {
    Client client = co_await upgrade(server_->port());

    co_await send(client, "echo h\xC3\xA9llo");
    auto event = co_await next(client);
    EXPECT_EQ(std::get<Text>(event.value()).data, "h\xC3\xA9llo");

    co_await send(client, "fragments");
    event = co_await next(client);
    EXPECT_EQ(std::get<Text>(event.value()).data, "Hello w\xC3\xB6rld");

    // The server waits for the pong before it answers.
    co_await send(client, "ping");
    event = co_await next(client);
    EXPECT_EQ(std::get<Ping>(event.value()).payload, "beat");
    // next has just queued the pong. Without this flush the server would go on waiting, and the
    // next read would run into the time limit.
    co_await flush(client);
    event = co_await next(client);
    EXPECT_EQ(std::get<Text>(event.value()).data, "pong received");

    co_await send(client, "big 65536");
    event = co_await next(client);
    // Exactly the default message limit; one byte more is refused in the test of bad frames.
    EXPECT_EQ(std::get<Text>(event.value()).data, std::string(65'536, 'x'));

    EXPECT_TRUE(client.framer.send_close(1000, "bye"));
    co_await flush(client);
    event = co_await next(client);
    EXPECT_EQ(std::get<Close>(event.value()).code, std::optional<std::uint16_t>(1000));
  });
  // The client closed first, so the server saw its reason as well as its code.
  EXPECT_EQ(server_saw(), "closed 1000 bye");
}

struct ServerClose {
  // Sent as a text message that tells the server which close to make; the code and reason below
  // are what the client must then report.
  std::string command;
  std::uint16_t code;
  std::string reason;
};

TEST_F(Loopback, ReportsTheServersCloseAndAnswersIt) {
  for (const ServerClose& c : {ServerClose{"close 1000 ", 1000, ""},
                               ServerClose{"close 1008 key_revoked", 1008, "key_revoked"},
                               ServerClose{"close 1008 maintenance window", 1008, "maintenance window"}}) {
    // Capturing `c` by reference works because converse returns before the loop moves on.
    converse([&]() -> asio::awaitable<void> {
      Client client = co_await upgrade(server_->port());
      co_await send(client, c.command);
      const auto event = co_await next(client);
      const Close& close = std::get<Close>(event.value());
      EXPECT_EQ(close.code, std::optional<std::uint16_t>(c.code));
      EXPECT_EQ(close.reason, c.reason);
      co_await flush(client);  // the answering close
    });
    // No reason after the code: the framer's reply repeats the code alone.
    EXPECT_EQ(server_saw(), "closed " + std::to_string(c.code)) << c.command;
  }
}

struct Fault {
  // Expected twice: in the client's Failure and in the close that the server receives.
  std::string command;
  std::uint16_t code;
};

TEST_F(Loopback, FailsTheConnectionWithTheRightCodeOnABadFrame) {
  // The digits after "raw" are a whole frame in hex. 8102c0af is a final text frame of two bytes,
  // c0 and af. 897e007e is a ping with a 16-bit length of 0x7e = 126, and the 252 digits after it
  // make those 126 bytes, one over the limit for control frames.
  for (const Fault& c : {Fault{"big 65537", 1009},
                         Fault{"raw 818537fa213d7f9f4d5158", 1002},  // a masked "Hello"
                         Fault{"raw c100", 1002},                     // a reserved bit
                         Fault{"raw 8300", 1002},                     // an unknown opcode
                         Fault{"raw 8102c0af", 1007},                 // text that is not UTF-8
                         Fault{"raw 897e007e" + std::string(252, '6'), 1002}}) {  // a long ping
    converse([&]() -> asio::awaitable<void> {
      Client client = co_await upgrade(server_->port());
      co_await send(client, c.command);
      const auto event = co_await next(client);
      EXPECT_FALSE(event.has_value()) << c.command;
      if (!event) {
        EXPECT_EQ(event.error().close_code, c.code) << event.error().sentence;
      }
      co_await flush(client);  // the close that fails the connection
    });
    // Shows that the framer's own close really reached the other side with the same code.
    EXPECT_EQ(server_saw(), "closed " + std::to_string(c.code)) << c.command;
  }
}

}  // namespace
}  // namespace platform::ws
