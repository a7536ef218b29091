#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace platform::ws {

// Close codes of RFC 6455 section 7.4.1 that this side sends or tests for.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// Bounds on what the server may send.
struct Limits {
  // Largest incoming message (the payloads of all its fragments together), in bytes.
  std::size_t max_message = 65'536;
  // Largest incoming frame payload, in bytes.
  std::uint64_t max_frame = 16'777'216;
};

// What the server sent, one complete item at a time.
struct Text {
  std::string data;  // well-formed UTF-8; fragments already joined
};
struct Binary {
  std::string data;  // fragments already joined
};
struct Ping {
  std::string payload;  // the pong that answers it is already queued for the next flush
};
struct Pong {
  std::string payload;
};
struct Close {
  std::optional<std::uint16_t> code;  // absent when the close frame carried no payload
  std::string reason;                 // well-formed UTF-8, at most 123 bytes
};
using Event = std::variant<Text, Binary, Ping, Pong, Close>;

// Why the connection must be failed: the close code RFC 6455 prescribes for the fault (already
// queued as a close frame for the next flush) and a sentence for diagnostics.
struct Failure {
  std::uint16_t close_code = kCloseProtocolError;
  std::string sentence;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// Fills a 4-byte masking key. The default draws from the operating system's random source.
using MaskSource = std::function<util::Status(std::span<std::uint8_t, 4>)>;

// The client side of RFC 6455 framing over a connection that is already upgraded (the caller has
// done the HTTP handshake and checked its 101 answer). It does no I/O: received bytes go in,
// events come out, and the bytes to send wait in an output buffer. No extension and no
// subprotocol is negotiated, so reserved bits are refused.
//
// Driven from a coroutine, reading:
//
//   for (;;) {
//     auto event = framer.next_event();
//     if (!event) { co_await flush(); fail(event.error()); }   // a close frame is queued
//     if (*event) { handle(**event); continue; }
//     const auto space = framer.input_space();
//     const std::size_t n = co_await socket.async_read_some(
//         asio::buffer(space.data(), space.size()), asio::use_awaitable);
//     framer.commit_input(n);
//   }
//
// and flushing (after `send_text`, after a ping, before closing):
//
//   while (!framer.output().empty()) {
//     const auto out = framer.output();
//     framer.consume_output(co_await socket.async_write_some(
//         asio::buffer(out.data(), out.size()), asio::use_awaitable));
//   }
//
// Outgoing messages are written as one frame each, masked with a fresh key. A received ping
// queues its pong; a received close queues the answering close (the same code) unless a close was
// already sent. After a close has been received, or after a failure, no further input is read.
class ClientFramer {
 public:
  // Bytes read from the socket at a time.
  static constexpr std::size_t kReadChunk = 131'072;

  explicit ClientFramer(Limits limits = {}, MaskSource masks = {});

  // --- input ---
  // Free space at the end of the input buffer, at least `kReadChunk` bytes, for the next read.
  std::span<char> input_space();
  // Records that `count` bytes were read into the space last returned by `input_space`.
  void commit_input(std::size_t count);
  // Copies received bytes into the input buffer (the same as `input_space` + `commit_input`).
  void feed(std::string_view bytes);

  // The next complete event, or nothing while more bytes are needed (and forever once the server's
  // close has been returned). A protocol fault or a limit gives a failure, every time it is asked
  // again too; the close frame that fails the connection is then queued.
  std::expected<std::optional<Event>, Failure> next_event();

  // --- output ---
  // Queues one text frame. Refused when the text is not well-formed UTF-8 or a close was sent.
  util::Status send_text(std::string_view text);
  // Queues a close frame. The code must be one an endpoint may send (1000 to 1003, 1007 to 1014,
  // or 3000 to 4999) and the reason well-formed UTF-8 of at most 123 bytes. Refused once a close
  // was sent.
  util::Status send_close(std::uint16_t code, std::string_view reason = {});

  // The bytes waiting to be written, oldest first.
  std::string_view output() const;
  // Drops the first `count` bytes of `output()` after they were written.
  void consume_output(std::size_t count);

  // --- state ---
  bool close_sent() const { return close_sent_; }
  bool close_received() const { return close_received_; }
  // A failure was found in the input.
  bool failed() const { return failure_.has_value(); }

 private:
  enum class Stage { header, payload };
  enum class HeaderRead { incomplete, read, failed };

  HeaderRead read_header();
  std::optional<Event> finish_frame();
  // Records the failure, drops the input and queues the close frame that fails the connection.
  void fail(std::uint16_t code, std::string sentence);
  HeaderRead refuse(std::uint16_t code, std::string sentence);
  util::Status queue_frame(std::uint8_t opcode, std::string_view payload);
  util::Status next_mask(std::span<std::uint8_t, 4> key);

  Limits limits_;
  MaskSource masks_;

  // Received bytes not yet parsed: input_[read_pos_, end_).
  std::vector<char> input_;
  std::size_t read_pos_ = 0;
  std::size_t end_ = 0;

  Stage stage_ = Stage::header;
  std::uint8_t opcode_ = 0;     // of the frame being read
  bool fin_ = false;            // of the frame being read
  std::uint64_t remaining_ = 0;  // payload bytes of the frame still to come
  std::optional<std::uint8_t> message_opcode_;  // text or binary while a message is open
  std::string message_;  // payloads of the open message so far
  std::string control_;  // payload of the control frame being read

  std::string output_;
  std::size_t output_pos_ = 0;
  std::array<std::uint8_t, 256> mask_pool_{};
  std::size_t mask_pos_ = 256;  // used bytes of `mask_pool_`

  bool close_sent_ = false;
  bool close_received_ = false;
  std::optional<Failure> failure_;
};

}  // namespace platform::ws
