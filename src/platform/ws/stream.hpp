#pragma once

// A client-role WebSocket over a connection that the HTTP client has already upgraded (the caller
// sent the upgrade request and checked its 101 answer): the framer of client_framer.hpp driven
// over the raw stream, with no second handshake. Reading and writing may be outstanding at the
// same time, but only from one strand: `next` from one coroutine, `queue_text` and `flush` from
// another (or the same). The Boost.Beast and Asio SSL types stay in stream.cpp.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ws/client_framer.hpp"
#include "util/result.hpp"

namespace platform::http {
struct Connection;
}  // namespace platform::http

namespace platform::ws {

// Why reading stopped: the connection ended, a read failed, or the server broke the protocol or a
// limit (the framer's failure; its close frame is queued but not flushed).
struct ReadError {
  std::string sentence;
  bool protocol = false;  // a framing fault or a limit rather than a transport failure
};

class Stream {
 public:
  static std::shared_ptr<Stream> adopt(std::shared_ptr<http::Connection> connection,
                                       Limits limits = {});
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next complete item from the server. Bytes read past the upgrade's head come first.
  boost::asio::awaitable<std::expected<Event, ReadError>> next();

  // Queues one text message for the next flush.
  util::Status queue_text(std::string_view text);

  // Writes everything queued (a pong queued by a ping included). A write error gives a sentence.
  boost::asio::awaitable<util::Status> flush();

  // Closes the transport at once: a pending read or write completes with an error.
  void close();

  bool closed() const;

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ws
