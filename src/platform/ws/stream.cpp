/*
 * Drives the framer, which does no I/O itself, over the TLS or plain TCP socket of an upgraded
 * connection. Reading alternates between asking the framer for an event and giving it more bytes;
 * writing drains the one output buffer that queued texts, pongs and close frames share. Both
 * directions use the same framer and flags without a lock, hence the single strand. Reading only
 * queues its answers, so a flush has to follow before the server sees them.
 */
#include "platform/ws/stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "platform/http/connection.hpp"

namespace platform::ws {

namespace asio = boost::asio;

struct Stream::Impl {
  std::shared_ptr<http::Connection> connection;
  ClientFramer framer;
  // Set for the whole of a running flush, suspensions included: a second flush would send the same
  // front bytes again.
  bool writing = false;
  bool closed = false;

  template <typename Buffers>
  asio::awaitable<std::size_t> read_some(const Buffers& buffers) {
    if (connection->tls) co_return co_await connection->tls->async_read_some(buffers, asio::use_awaitable);
    co_return co_await connection->tcp->async_read_some(buffers, asio::use_awaitable);
  }

  template <typename Buffers>
  asio::awaitable<std::size_t> write_some(const Buffers& buffers) {
    if (connection->tls) co_return co_await connection->tls->async_write_some(buffers, asio::use_awaitable);
    co_return co_await connection->tcp->async_write_some(buffers, asio::use_awaitable);
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() { close(); }

std::shared_ptr<Stream> Stream::adopt(std::shared_ptr<http::Connection> connection, Limits limits) {
  auto impl = std::make_unique<Impl>(Impl{std::move(connection), ClientFramer(limits)});
  // The bytes the HTTP client read past the 101 head belong to the WebSocket.
  auto& buffer = impl->connection->buffer;
  if (buffer.size() > 0) {
    const auto data = buffer.data();
    // The framer copies the bytes, so the HTTP buffer can be emptied right after. Without this
    // step a frame sent together with the 101 head would be lost.
    impl->framer.feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
  return std::shared_ptr<Stream>(new Stream(std::move(impl)));
}

asio::awaitable<std::expected<Event, ReadError>> Stream::next() {
  // This reference is used again after each suspension, so the Stream must outlive the coroutine.
  Impl& impl = *impl_;
  for (;;) {
    // Asked before the closed check, so complete messages already buffered are still delivered
    // after the transport was closed.
    auto event = impl.framer.next_event();
    if (!event) co_return std::unexpected(ReadError{event.error().sentence, true});
    if (*event) co_return std::move(**event);
    if (impl.closed || impl.framer.close_received()) {
      co_return std::unexpected(ReadError{"The WebSocket is closed", false});
    }
    const auto space = impl.framer.input_space();
    std::size_t count = 0;
    try {
      count = co_await impl.read_some(asio::buffer(space.data(), space.size()));
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::eof) {
        co_return std::unexpected(ReadError{"The server ended the connection", false});
      }
      co_return std::unexpected(ReadError{"The WebSocket read failed", false});
    }
    impl.framer.commit_input(count);
  }
}

util::Status Stream::queue_text(std::string_view text) { return impl_->framer.send_text(text); }

asio::awaitable<util::Status> Stream::flush() {
  Impl& impl = *impl_;
  if (impl.writing) co_return util::fail("A WebSocket write is already running");
  impl.writing = true;
  try {
    while (!impl.framer.output().empty()) {
      if (impl.closed) {
        impl.writing = false;
        co_return util::fail("The WebSocket is closed");
      }
      // A copy: a ping read meanwhile may append a pong to the framer's buffer.
      const std::string out(impl.framer.output());
      std::size_t written = 0;
      while (written < out.size()) {
        // One call may take only part of the data: of 10 bytes it may write 4, and the next round
        // then starts at offset 4.
        written += co_await impl.write_some(asio::buffer(out.data() + written, out.size() - written));
      }
      // Drops just the copied bytes. If a 6-byte pong was queued during the write, those 6 remain
      // and the outer loop sends them next.
      impl.framer.consume_output(out.size());
    }
  } catch (const boost::system::system_error&) {
    impl.writing = false;
    co_return util::fail("The WebSocket write failed");
  }
  impl.writing = false;
  co_return util::Status{};
}

void Stream::close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ignored;
  auto& socket = impl_->connection->lowest().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool Stream::closed() const { return impl_->closed; }

}  // namespace platform::ws
