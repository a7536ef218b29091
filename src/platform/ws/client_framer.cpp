/*
 * Turns bytes from a WebSocket server into events and outgoing messages into masked frames,
 * leaving the actual I/O to its caller. Input enters through input_space and commit_input, or
 * through feed, which wraps both; next_event then alternates between header and payload and yields
 * at most one event per call. Replies and messages share one output buffer, filled by queue_frame
 * and drained through output and consume_output. Reading can therefore create output: a ping, a
 * close or a fault may queue an answer. A failure is final, a received close ends input, and no
 * frame is queued once a close has been.
 */
#include "platform/ws/client_framer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/random.hpp"
#include "util/text/utf8.hpp"

namespace platform::ws {
namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

constexpr std::size_t kMaxControlPayload = 125;
// The two bytes of the close code count towards the control payload, which leaves 125 - 2 = 123
// for the reason.
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// The top bit of the four-bit opcode separates control frames (0x8 to 0xF) from data frames.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Codes an endpoint may put in a close frame: those RFC 6455 defines for use on the wire, those
// registered since (1012 to 1014), and the ranges left to libraries and applications.
bool is_sendable_close_code(std::uint16_t code) {
  // The gap from 1004 to 1006 is deliberate: 1005 and 1006 are reserved for local reporting and
  // must not appear in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  // The code goes high byte first: 1000 is 0x03E8 and is written as 0x03, 0xE8.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return payload;
}

}  // namespace

ClientFramer::ClientFramer(Limits limits, MaskSource masks)
    : limits_(limits), masks_(std::move(masks)) {}

// --- input ------------------------------------------------------------------------------------

std::span<char> ClientFramer::input_space() {
  // Unread bytes lie between read_pos_ and end_. When there are none, both return to the front at
  // no cost; otherwise the bytes are moved down only if the room behind them is under one read
  // chunk. The buffer grows only if that still leaves too little. Growing may move the storage, so
  // a span from an earlier call must not be used after this one.
  if (read_pos_ == end_) {
    read_pos_ = end_ = 0;
  } else if (read_pos_ > 0 && input_.size() - end_ < kReadChunk) {
    std::memmove(input_.data(), input_.data() + read_pos_, end_ - read_pos_);
    end_ -= read_pos_;
    read_pos_ = 0;
  }
  if (input_.size() - end_ < kReadChunk) input_.resize(end_ + kReadChunk);
  return {input_.data() + end_, input_.size() - end_};
}

void ClientFramer::commit_input(std::size_t count) {
  // The clamp keeps end_ inside the buffer even if the caller reports more bytes than it was given
  // room for.
  end_ += std::min(count, input_.size() - end_);
  // Nothing more is read once the server has closed or the connection has failed.
  if (failure_ || close_received_) read_pos_ = end_ = 0;
}

void ClientFramer::feed(std::string_view bytes) {
  if (failure_ || close_received_) return;
  // Input larger than the free space is copied in several rounds, each asking for space again.
  while (!bytes.empty()) {
    const std::span<char> space = input_space();
    const std::size_t count = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), count);
    commit_input(count);
    bytes.remove_prefix(count);
  }
}

// An empty result means that more input is needed, or that the server has closed. One read may
// hold several frames, so the caller should call again until the result is empty or a failure.
std::expected<std::optional<Event>, Failure> ClientFramer::next_event() {
  if (failure_) return std::unexpected(*failure_);
  if (close_received_) return std::nullopt;
  for (;;) {
    if (stage_ == Stage::header) {
      const HeaderRead header = read_header();
      if (header == HeaderRead::incomplete) return std::nullopt;
      if (header == HeaderRead::failed) return std::unexpected(*failure_);
    }
    const std::size_t available = end_ - read_pos_;
    // A payload may arrive in pieces. Taking at most remaining_ bytes leaves the start of the next
    // frame unread: with 10 bytes available and 4 remaining, 6 stay in the buffer.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
    // Control frames may come between the fragments of a message, so their payload is collected
    // apart from the partial message.
    std::string& target = is_control(opcode_) ? control_ : message_;
    target.append(input_.data() + read_pos_, take);
    read_pos_ += take;
    remaining_ -= take;
    // The stage stays at payload here, so the next call carries on with this frame instead of
    // reading a header.
    if (remaining_ > 0) return std::nullopt;
    stage_ = Stage::header;
    auto finished = finish_frame();
    // finish_frame returns nothing both for a fault and for a fragment that is not the last, so
    // the failure has to be checked before the loop goes on to the next frame.
    if (failure_) return std::unexpected(*failure_);
    if (finished) return finished;
  }
}

// Reads the next frame header when all of it has arrived; the payload stage follows.
ClientFramer::HeaderRead ClientFramer::read_header() {
  const std::size_t available = end_ - read_pos_;
  // Nothing is consumed until the header has passed every check, so an incomplete one is simply
  // parsed again from its first byte when more input has arrived.
  if (available < 2) return HeaderRead::incomplete;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input_.data() + read_pos_);
  const bool fin = (bytes[0] & 0x80) != 0;
  const std::uint8_t opcode = bytes[0] & 0x0F;
  const bool masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t short_length = bytes[1] & 0x7F;

  if ((bytes[0] & 0x70) != 0) {
    return refuse(kCloseProtocolError,
                "The server set a reserved bit of a frame header, but no extension is in use.");
  }
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
      opcode != kPing && opcode != kPong) {
    return refuse(kCloseProtocolError,
                "The server sent a frame with the unknown opcode " + std::to_string(opcode) + ".");
  }
  if (masked) {
    return refuse(kCloseProtocolError,
                "The server sent a masked frame; frames from a server must not be masked.");
  }
  if (is_control(opcode)) {
    if (!fin) return refuse(kCloseProtocolError, "The server sent a fragmented control frame.");
    // Lengths of 126 and 127 announce an extended length field, so this also limits control frames
    // to the two-byte header.
    if (short_length > kMaxControlPayload) {
      return refuse(kCloseProtocolError,
                  "The server sent a control frame with a payload over 125 bytes.");
    }
  }

  // The short length is either the length itself or a marker: 126 means two more bytes hold it,
  // 127 means eight. Bytes 0x01, 0x00 after a 126 give 256.
  const std::size_t header_size = short_length == 126 ? 4 : short_length == 127 ? 10 : 2;
  if (available < header_size) return HeaderRead::incomplete;
  std::uint64_t length = short_length;
  if (short_length == 126) {
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    if (length < 126) {
      return refuse(kCloseProtocolError,
                  "The server sent a frame length in more bytes than it needs.");
    }
  } else if (short_length == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    if ((length >> 63) != 0) {
      return refuse(kCloseProtocolError,
                  "The server sent a frame length with its most significant bit set.");
    }
    if (length <= 0xFFFF) {
      return refuse(kCloseProtocolError,
                  "The server sent a frame length in more bytes than it needs.");
    }
  }

  // message_opcode_ is set from the first fragment of a message to its last, which makes it the
  // sign that a message is open.
  if (opcode == kContinuation && !message_opcode_) {
    return refuse(kCloseProtocolError,
                "The server sent a continuation frame without a message to continue.");
  }
  if ((opcode == kText || opcode == kBinary) && message_opcode_) {
    return refuse(kCloseProtocolError,
                "The server started a new message before it finished the previous one.");
  }
  if (length > limits_.max_frame) {
    return refuse(kCloseMessageTooBig, "The server sent a frame of " + std::to_string(length) +
                                         " bytes, over the limit of " +
                                         std::to_string(limits_.max_frame) + " bytes.");
  }
  // The subtraction cannot wrap, because each data frame let through fits in what was left of the
  // limit. With a limit of 1000 and 600 bytes held, a frame of 500 is refused from its header
  // alone, before its payload is collected.
  if (!is_control(opcode) && length > limits_.max_message - message_.size()) {
    return refuse(kCloseMessageTooBig, "The server sent a message of more than " +
                                         std::to_string(limits_.max_message) + " bytes.");
  }

  read_pos_ += header_size;
  stage_ = Stage::payload;
  opcode_ = opcode;
  fin_ = fin;
  remaining_ = length;
  // A continuation leaves this as it is, so the finished message keeps the type given by its first
  // frame.
  if (opcode == kText || opcode == kBinary) message_opcode_ = opcode;
  if (is_control(opcode)) control_.clear();
  return HeaderRead::read;
}

// Acts on a frame whose payload is complete. Returns the event it completes, if any; a fault
// sets `failure_`.
std::optional<Event> ClientFramer::finish_frame() {
  if (!is_control(opcode_)) {
    if (!fin_) return std::nullopt;
    // Always holds a value here: read_header sets it for a text or binary frame and refuses a
    // continuation without it.
    const std::uint8_t kind = *message_opcode_;
    message_opcode_.reset();
    std::string data = std::exchange(message_, std::string{});
    if (kind == kBinary) return Binary{std::move(data)};
    // Checked on the whole message, since a character may be split between two fragments.
    if (!util::text::is_valid_utf8(data)) {
      fail(kCloseInvalidPayload, "The server sent a text message that is not well-formed UTF-8.");
      return std::nullopt;
    }
    return Text{std::move(data)};
  }

  std::string payload = std::exchange(control_, std::string{});
  if (opcode_ == kPong) return Pong{std::move(payload)};
  if (opcode_ == kPing) {
    // After our own close no further frame may follow, so the ping is reported but gets no pong.
    if (!close_sent_) {
      if (auto queued = queue_frame(kPong, payload); !queued) {
        fail(kCloseInternalError, std::move(queued.error()));
        return std::nullopt;
      }
    }
    return Ping{std::move(payload)};
  }

  // A close frame: no code, or a code and a reason.
  Close close;
  // A code takes two bytes, so a payload is either empty or at least that long.
  if (payload.size() == 1) {
    fail(kCloseProtocolError, "The server sent a close frame with a one-byte payload.");
    return std::nullopt;
  }
  if (payload.size() >= 2) {
    const auto code = static_cast<std::uint16_t>(
        (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
    if (!is_sendable_close_code(code)) {
      fail(kCloseProtocolError,
           "The server sent the close code " + std::to_string(code) + ", which is not allowed.");
      return std::nullopt;
    }
    close.code = code;
    close.reason = payload.substr(2);
    if (!util::text::is_valid_utf8(close.reason)) {
      fail(kCloseInvalidPayload, "The server sent a close reason that is not well-formed UTF-8.");
      return std::nullopt;
    }
  }
  // From here next_event returns nothing and new input is dropped; bytes that came after the close
  // frame are discarded with the rest.
  close_received_ = true;
  read_pos_ = end_ = 0;
  if (!close_sent_) {
    // The answering close carries the server's code; a close without one is answered by one
    // without one. Should no masking key be had, the server ends the connection by itself.
    if (queue_frame(kClose, close.code ? close_payload(*close.code, {}) : std::string{})) {
      close_sent_ = true;
    }
  }
  return close;
}

ClientFramer::HeaderRead ClientFramer::refuse(std::uint16_t code, std::string sentence) {
  fail(code, std::move(sentence));
  return HeaderRead::failed;
}

void ClientFramer::fail(std::uint16_t code, std::string sentence) {
  // Recorded first, so the failure stands even if no closing frame can be queued. The close
  // carries only the code; the sentence stays on this side.
  failure_ = Failure{code, std::move(sentence)};
  read_pos_ = end_ = 0;
  message_.clear();
  control_.clear();
  if (!close_sent_ && queue_frame(kClose, close_payload(code, {}))) close_sent_ = true;
}

// --- output -----------------------------------------------------------------------------------

util::Status ClientFramer::send_text(std::string_view text) {
  if (close_sent_) return util::fail("The WebSocket is closing; no more messages can be sent.");
  if (!util::text::is_valid_utf8(text)) {
    return util::fail("A WebSocket text message must be well-formed UTF-8.");
  }
  return queue_frame(kText, text);
}

util::Status ClientFramer::send_close(std::uint16_t code, std::string_view reason) {
  if (close_sent_) return util::fail("The WebSocket close was already sent.");
  if (!is_sendable_close_code(code)) {
    return util::fail(std::to_string(code) + " is not a close code that may be sent.");
  }
  if (reason.size() > kMaxCloseReason) {
    return util::fail("A WebSocket close reason must be at most 123 bytes.");
  }
  if (!util::text::is_valid_utf8(reason)) {
    return util::fail("A WebSocket close reason must be well-formed UTF-8.");
  }
  auto queued = queue_frame(kClose, close_payload(code, reason));
  // Set only once the frame is queued, so a close that failed for want of a masking key can be
  // tried again.
  if (queued) close_sent_ = true;
  return queued;
}

// The view points into the output buffer, so queueing another frame or consuming output can
// invalidate it.
std::string_view ClientFramer::output() const {
  return std::string_view(output_).substr(output_pos_);
}

void ClientFramer::consume_output(std::size_t count) {
  output_pos_ += std::min(count, output_.size() - output_pos_);
  // Sent bytes stay at the front of the buffer until all of it has gone out; a partial write only
  // moves the position.
  if (output_pos_ == output_.size()) {
    output_.clear();
    output_pos_ = 0;
  }
}

util::Status ClientFramer::queue_frame(std::uint8_t opcode, std::string_view payload) {
  std::array<std::uint8_t, 4> key{};
  // Drawn before anything is appended, so a failure leaves no half-written frame in the output.
  if (auto drawn = next_mask(key); !drawn) return drawn;

  const std::size_t size = payload.size();
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of key.
  output_.reserve(output_.size() + 14 + size);
  output_.push_back(static_cast<char>(0x80 | opcode));
  // Uses the shortest length form that fits, with the mask bit set in the second byte. A payload
  // of 200 bytes gives 0xFE, 0x00, 0xC8.
  if (size < 126) {
    output_.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    output_.push_back(static_cast<char>(0x80 | 126));
    output_.push_back(static_cast<char>(size >> 8));
    output_.push_back(static_cast<char>(size & 0xFF));
  } else {
    output_.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      output_.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  output_.append(reinterpret_cast<const char*>(key.data()), key.size());
  const std::size_t start = output_.size();
  output_.append(payload);
  // The payload is masked in place after copying, so the caller's text is left unchanged.
  for (std::size_t i = 0; i < size; ++i) {
    output_[start + i] = static_cast<char>(static_cast<std::uint8_t>(output_[start + i]) ^ key[i % 4]);
  }
  return {};
}

util::Status ClientFramer::next_mask(std::span<std::uint8_t, 4> key) {
  if (masks_) return masks_(key);
  // Keys are cut from a pool of random bytes, each used once. If refilling fails, the position
  // stays at the end and the next call tries to fill it again.
  if (mask_pos_ + key.size() > mask_pool_.size()) {
    if (auto filled = util::random::fill(mask_pool_); !filled) return filled;
    mask_pos_ = 0;
  }
  std::copy_n(mask_pool_.begin() + static_cast<std::ptrdiff_t>(mask_pos_), key.size(), key.begin());
  mask_pos_ += key.size();
  return {};
}

}  // namespace platform::ws
