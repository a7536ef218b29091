#pragma once

// One connection of the HTTP client: TCP, or TLS over TCP, possibly through a proxy's tunnel.
// Included only where the raw stream is needed (the client itself and the WebSocket code that
// takes over a connection after a 101 answer): it pulls in Boost.Beast and Asio SSL.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace platform::http {

struct Connection {
  // Exactly one of the two holds the stream.
  std::optional<boost::beast::tcp_stream> tcp;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls;
  // Bytes read from the stream and not consumed yet (after a 101: the new protocol's first bytes).
  boost::beast::flat_buffer buffer;

  boost::beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *tcp; }
};

}  // namespace platform::http
