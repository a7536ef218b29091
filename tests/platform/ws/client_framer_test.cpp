/*
 * Tests ClientFramer in memory: hand-built server bytes go in through feed or the lent input
 * space, next_event is called until it has nothing more or fails, and the client bytes waiting in
 * output() are decoded and compared. Small builders make the server's frames, sent_frames takes
 * the client's apart, and drain and run gather events and a failure into an Outcome that describe
 * turns into strings for the tables. Many cases inject a fixed masking key, which makes the output
 * predictable to the byte. The tables cover received frames, closes, refused input and refused
 * sends; the last tests check the handshake's values.
 */
#include "platform/ws/client_framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ws/handshake.hpp"
#include "util/random.hpp"

namespace platform::ws {
namespace {

// Takes ints because a braced list of char would reject constants such as 0x81 as narrowing where
// char is signed. Zero bytes are kept, which a plain string literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One unmasked server frame with the shortest length encoding.
std::string frame(int opcode, std::string_view payload, bool fin = true) {
  // FIN is the top bit of the first byte and the opcode its low four: frame(0x1, "Hello") begins
  // 0x81 0x05. With `fin` false the same text begins 0x01 and the message stays open.
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::size_t size = payload.size();
  // In the seven-bit length field 126 and 127 announce a longer form, so 125 is the largest length
  // it can hold itself. The mask bit above it stays clear in each form.
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    // Most significant byte first: 256 bytes become 126, 0x01, 0x00.
    out += bytes({126, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)});
  } else {
    out.push_back(127);
    // Eight bytes, again the most significant first: 65,536 becomes 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

// The header of an unmasked server frame that claims a 64-bit payload length.
std::string long_header(int first_byte, std::uint64_t length) {
  // Appends no payload, so a test can claim 16 MiB or set the top bit without holding such a
  // string. It also keeps the 64-bit form for lengths that would fit a shorter one, which frame
  // cannot produce.
  std::string out = bytes({first_byte, 127});
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

// The code comes first in network order, then the reason without a terminator: 1000 gives 0x03
// 0xE8. A close without a code is written as an empty payload instead.
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  return bytes({code >> 8, code & 0xFF}) + std::string(reason);
}

// The masking key of RFC 6455's examples.
MaskSource example_mask() {
  // Fills in the same key at each call, so masked bytes can be worked out by hand: 'H' is 0x48,
  // and 0x48 ^ 0x37 is 0x7f. The empty return value means success.
  return [](std::span<std::uint8_t, 4> key) -> util::Status {
    key[0] = 0x37;
    key[1] = 0xfa;
    key[2] = 0x21;
    key[3] = 0x3d;
    return {};
  };
}

// A frame as the client wrote it, unmasked again.
struct SentFrame {
  bool fin = false;
  int opcode = 0;
  // Recorded here and not checked by sent_frames, so a test that cares about masking must look at
  // it.
  bool masked = false;
  std::string payload;
};

// Reads every frame of the framer's output (asserting that it is whole).
std::vector<SentFrame> sent_frames(std::string_view out) {
  // Shortens its own copy of the view, so the framer's output is not consumed and can be read
  // again. The input must begin at a frame border.
  std::vector<SentFrame> frames;
  while (!out.empty()) {
    SentFrame f;
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t pos = 2;
    if (length == 126) {
      // Each byte is made unsigned before it is widened; a negative char would spread its sign
      // bits over the other half of the length.
      length = (std::uint64_t{static_cast<std::uint8_t>(out[2])} << 8) | static_cast<std::uint8_t>(out[3]);
      pos = 4;
    } else if (length == 127) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(out[i]);
      pos = 10;
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    // The key sits between the length and the payload, so the payload starts four bytes later when
    // the mask bit is set.
    if (f.masked) {
      for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(out[pos + i]);
      pos += 4;
    }
    EXPECT_GE(out.size(), pos + length);
    for (std::size_t i = 0; i < length; ++i) {
      // Masking XORs each payload byte with the key byte at its index modulo 4, so doing it again
      // restores the text: 0x7f ^ 0x37 is 0x48, 'H'.
      f.payload.push_back(static_cast<char>(static_cast<std::uint8_t>(out[pos + i]) ^ key[i % 4]));
    }
    out.remove_prefix(pos + length);
    frames.push_back(std::move(f));
  }
  return frames;
}

// What a framer made of its input: the events in order, then a failure if one came.
struct Outcome {
  // Events that came before a failure are kept, so both members can be filled at once.
  std::vector<Event> events;
  std::optional<Failure> failure;
};

// next_event has three results: an error, success without an event, and an event. The first two
// end the loop. Stopping at the error matters, because a failed framer repeats its failure at each
// call.
Outcome drain(ClientFramer& framer) {
  Outcome outcome;
  for (;;) {
    auto event = framer.next_event();
    if (!event) {
      outcome.failure = event.error();
      return outcome;
    }
    // Success without an event: the bytes so far hold nothing further to report, or a close has
    // already been received.
    if (!*event) return outcome;
    outcome.events.push_back(std::move(**event));
  }
}

// Feeds the bytes in pieces of `piece` bytes, draining after each.
Outcome run(std::string_view input, std::size_t piece = 0, Limits limits = {}) {
  ClientFramer framer(limits, example_mask());
  // Zero stands for the whole input at once and must be replaced, since a step of zero would not
  // advance the loop. substr clamps its length, so a step past the end and a short last piece both
  // work.
  if (piece == 0) piece = input.size() + 1;
  Outcome all;
  // Stops feeding at the first failure, so the outcome holds at most one.
  for (std::size_t at = 0; at < input.size() && !all.failure; at += piece) {
    framer.feed(input.substr(at, piece));
    Outcome part = drain(framer);
    for (auto& e : part.events) all.events.push_back(std::move(e));
    all.failure = part.failure;
  }
  return all;
}

// The expected strings in the tables use this form. Binary data shows its size alone, so a test
// that cares about the bytes must compare them itself.
std::string describe(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Each alternative of Event needs a branch here, as the lambda has no return after the
        // last one.
        if constexpr (std::is_same_v<T, Text>) return "text:" + e.data;
        if constexpr (std::is_same_v<T, Binary>) return "binary:" + std::to_string(e.data.size());
        if constexpr (std::is_same_v<T, Ping>) return "ping:" + e.payload;
        if constexpr (std::is_same_v<T, Pong>) return "pong:" + e.payload;
        if constexpr (std::is_same_v<T, Close>) {
          // A close without a code reads "close:none:", which keeps it apart from a close that
          // carries one.
          return "close:" + (e.code ? std::to_string(*e.code) : std::string("none")) + ":" + e.reason;
        }
      },
      event);
}

std::vector<std::string> describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// --- received frames --------------------------------------------------------------------------

struct ReceiveCase {
  // Becomes part of the test's name, so it must be unique within its table and hold just letters,
  // digits and underscores.
  std::string name;
  std::string input;
  // In the form that describe gives, in the order of arrival.
  std::vector<std::string> events;
};

// GoogleTest finds this overload by the argument's type and prints the name instead of a dump of
// the object.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class Receive : public ::testing::TestWithParam<ReceiveCase> {};

// A socket may cut the stream anywhere, so each input is run whole (0) and in small and large
// pieces. At one byte a piece, every header, length and UTF-8 sequence is split, and the events
// must still be the same.
TEST_P(Receive, GivesTheEventsWhateverTheReadSizes) {
  const ReceiveCase& c = GetParam();
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                  std::size_t{7}, std::size_t{4096}}) {
    const Outcome outcome = run(c.input, piece);
    ASSERT_FALSE(outcome.failure) << "piece " << piece << ": " << outcome.failure->sentence;
    EXPECT_EQ(describe(outcome.events), c.events) << "piece " << piece;
  }
}

// 256 bytes need the 16-bit length form. 65,536 is the smallest size that needs the 64-bit form
// and also the largest message that the default limits accept.
const std::string k256(256, 'b');
const std::string k64Ki(65'536, 'b');

// Control frames are reported as they arrive while the open message goes on: "He", "l", an empty
// piece and "lo" give one "Hello" after the ping and the pong. Text is judged over the joined
// fragments, so 0xC3 and 0xB6 may arrive apart. The two-fragment case adds 65,535 and 1 to land
// exactly on the message limit.
INSTANTIATE_TEST_SUITE_P(
    Frames, Receive,
    ::testing::Values(
        // RFC 6455 section 5.7, byte for byte.
        ReceiveCase{"rfc_single_unmasked_text", bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}),
                    {"text:Hello"}},
        ReceiveCase{"rfc_fragmented_text",
                    bytes({0x01, 0x03, 0x48, 0x65, 0x6c}) + bytes({0x80, 0x02, 0x6c, 0x6f}),
                    {"text:Hello"}},
        ReceiveCase{"rfc_unmasked_ping", bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}),
                    {"ping:Hello"}},
        ReceiveCase{"rfc_256_byte_binary", bytes({0x82, 0x7E, 0x01, 0x00}) + k256, {"binary:256"}},
        ReceiveCase{"rfc_64KiB_binary",
                    bytes({0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}) + k64Ki,
                    {"binary:65536"}},
        // Fragments, empty ones and control frames between them.
        ReceiveCase{"control_frames_between_fragments",
                    frame(0x1, "He", false) + frame(0x9, "a") + frame(0x0, "l", false) +
                        frame(0xA, "b") + frame(0x0, "", false) + frame(0x0, "lo"),
                    {"ping:a", "pong:b", "text:Hello"}},
        ReceiveCase{"utf8_sequence_split_between_fragments",
                    frame(0x1, "w\xC3", false) + frame(0x0, "\xB6rld"), {"text:w\xC3\xB6rld"}},
        ReceiveCase{"empty_text_and_binary", frame(0x1, "") + frame(0x2, ""), {"text:", "binary:0"}},
        ReceiveCase{"text_of_64KiB_in_two_fragments",
                    frame(0x1, std::string(65'535, 'x'), false) + frame(0x0, "y"),
                    {"text:" + std::string(65'535, 'x') + "y"}},
        ReceiveCase{"pings_with_empty_and_125_byte_payloads",
                    frame(0x9, "") + frame(0x9, std::string(125, 'p')),
                    {"ping:", "ping:" + std::string(125, 'p')}},
        ReceiveCase{"messages_after_one_another", frame(0x1, "a") + frame(0x2, "bc") + frame(0x1, "d"),
                    {"text:a", "binary:2", "text:d"}}),
    [](const auto& info) { return info.param.name; });

// --- closes -----------------------------------------------------------------------------------

struct CloseCase {
  std::string name;
  std::string payload;
  // In describe's form: the code or "none", then the reason, which may be empty.
  std::string event;
  std::string answer;  // payload of the close frame queued in reply
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ReceiveClose : public ::testing::TestWithParam<CloseCase> {};

// A text frame follows the close in the same feed, so the test shows that bytes already buffered
// behind a close yield no event. The reply is queued while the events are drained, without a call
// to send_close.
TEST_P(ReceiveClose, ReportsCodeAndReasonAndAnswersWithTheSameCode) {
  const CloseCase& c = GetParam();
  ClientFramer framer({}, example_mask());
  framer.feed(frame(0x8, c.payload) + frame(0x1, "after the close"));
  const Outcome outcome = drain(framer);
  ASSERT_FALSE(outcome.failure) << outcome.failure->sentence;
  EXPECT_EQ(describe(outcome.events), std::vector<std::string>{c.event});
  EXPECT_TRUE(framer.close_received());
  // Set by the automatic reply, so the caller has just to write the output and must not send a
  // close of its own.
  EXPECT_TRUE(framer.close_sent());
  const auto sent = sent_frames(framer.output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x8);
  EXPECT_TRUE(sent[0].masked);
  // The reply repeats the code but not the reason; an empty close gets an empty reply.
  EXPECT_EQ(sent[0].payload, c.answer);

  // Nothing is read after the close; nothing more may be sent.
  framer.feed(frame(0x1, "later"));
  EXPECT_TRUE(drain(framer).events.empty());
  EXPECT_FALSE(framer.send_text("x"));
}

// The longest reason has 123 bytes, because the code takes 2 of the 125 that a control frame may
// carry. 3000 and 4999 are the ends of the private range. The two spellings of key_revoked check
// that the reason arrives with its case unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReceiveClose,
    ::testing::Values(CloseCase{"no_code", "", "close:none:", ""},
                      CloseCase{"normal", close_payload(1000), "close:1000:", close_payload(1000)},
                      CloseCase{"key_revoked", close_payload(1008, "key_revoked"),
                                "close:1008:key_revoked", close_payload(1008)},
                      CloseCase{"policy_other_reason", close_payload(1008, "KEY_REVOKED"),
                                "close:1008:KEY_REVOKED", close_payload(1008)},
                      CloseCase{"going_away", close_payload(1001), "close:1001:", close_payload(1001)},
                      CloseCase{"internal_error", close_payload(1011, "oops"), "close:1011:oops",
                                close_payload(1011)},
                      CloseCase{"try_again_later", close_payload(1013), "close:1013:",
                                close_payload(1013)},
                      CloseCase{"first_private", close_payload(3000), "close:3000:", close_payload(3000)},
                      CloseCase{"last_private", close_payload(4999, "bye"), "close:4999:bye",
                                close_payload(4999)},
                      CloseCase{"longest_reason", close_payload(1000, std::string(123, 'r')),
                                "close:1000:" + std::string(123, 'r'), close_payload(1000)},
                      CloseCase{"utf8_reason", close_payload(1000, "f\xC3\xBCr"), "close:1000:f\xC3\xBCr",
                                close_payload(1000)}),
    [](const auto& info) { return info.param.name; });

// Here the client closes first. Its sending side is finished, but incoming frames are still
// reported until the server's close arrives.
TEST(ClientFramer, AnswersNoCloseAfterItsOwnClose) {
  ClientFramer framer({}, example_mask());
  ASSERT_TRUE(framer.send_close(1000, "done"));
  // Empties the queue, so whatever the last check might find would be a new frame.
  framer.consume_output(framer.output().size());
  framer.feed(frame(0x9, "late ping") + frame(0x1, "late text") + frame(0x8, close_payload(1000)));
  const Outcome outcome = drain(framer);
  ASSERT_FALSE(outcome.failure);
  // The server may still finish sending before it answers the close.
  EXPECT_EQ(describe(outcome.events),
            (std::vector<std::string>{"ping:late ping", "text:late text", "close:1000:"}));
  // Neither a pong for the late ping nor a second close was queued.
  EXPECT_TRUE(framer.output().empty());
}

// --- refusals ---------------------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::string input;
  std::uint16_t code;
  // Compared word for word, so a changed sentence in the framer must be changed here too.
  std::string sentence;
  // Cases that leave this out run under the default limits: 65,536 bytes a message and 16,777,216
  // bytes a frame.
  Limits limits{};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Events before the bad frame are allowed and not compared: in continuation_after_finished_message
// the "Hel" is a complete message, and the frame after it is the fault.
TEST_P(Refusal, FailsWithTheCloseCodeAndQueuesTheClose) {
  const RefusalCase& c = GetParam();
  ClientFramer framer(c.limits, example_mask());
  framer.feed(c.input);
  const Outcome outcome = drain(framer);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(*outcome.failure, (Failure{c.code, c.sentence}));
  EXPECT_TRUE(framer.failed());

  // The connection is failed with a close frame that carries the code, and stays failed.
  const auto sent = sent_frames(framer.output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x8);
  // The code alone goes to the server; the sentence stays with the caller.
  EXPECT_EQ(sent[0].payload, close_payload(c.code));
  framer.feed(frame(0x1, "more"));
  const auto again = framer.next_event();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), *outcome.failure);
  EXPECT_FALSE(framer.send_text("x"));
  // Still the one close: neither the repeated next_event nor the refused send queued anything
  // further.
  EXPECT_EQ(sent_frames(framer.output()).size(), 1u);
}

// A message limit of 64 MiB, above the frame limit of 16 MiB, so that a single frame can reach the
// frame limit at all. Under the default limits the message limit stops it much earlier.
constexpr Limits kLargeMessages{.max_message = std::size_t{1} << 26, .max_frame = 16'777'216};

// Builds the table in a function because the loops at its end add cases by number. Where the
// header alone breaks a rule, the input may end there: the refusal must not wait for the payload.
// With the default limits a claim of 16,777,216 bytes is refused as a message and one byte more as
// a frame, so the frame limit has to be tested first. The fragments case claims 65,535 + 2 =
// 65,537 bytes, one too many.
std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases = {
      {"masked_text_rfc_example", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
       1002, "The server sent a masked frame; frames from a server must not be masked."},
      {"masked_empty_ping", bytes({0x89, 0x80, 1, 2, 3, 4}), 1002,
       "The server sent a masked frame; frames from a server must not be masked."},
      {"fragmented_ping", frame(0x9, "a", false), 1002, "The server sent a fragmented control frame."},
      {"fragmented_close", frame(0x8, close_payload(1000), false), 1002,
       "The server sent a fragmented control frame."},
      {"ping_of_126_bytes", frame(0x9, std::string(126, 'p')), 1002,
       "The server sent a control frame with a payload over 125 bytes."},
      {"close_of_126_bytes", frame(0x8, close_payload(1000, std::string(124, 'r'))), 1002,
       "The server sent a control frame with a payload over 125 bytes."},
      {"continuation_without_start", frame(0x0, "lo"), 1002,
       "The server sent a continuation frame without a message to continue."},
      {"continuation_after_finished_message", frame(0x1, "Hel") + frame(0x0, "lo"), 1002,
       "The server sent a continuation frame without a message to continue."},
      {"text_inside_text", frame(0x1, "He", false) + frame(0x1, "llo"), 1002,
       "The server started a new message before it finished the previous one."},
      {"binary_inside_text", frame(0x1, "He", false) + frame(0x2, "llo"), 1002,
       "The server started a new message before it finished the previous one."},
      {"overlong_utf8", frame(0x1, "\xC0\xAF"), 1007,
       "The server sent a text message that is not well-formed UTF-8."},
      {"surrogate_utf8", frame(0x1, "\xED\xA0\x80"), 1007,
       "The server sent a text message that is not well-formed UTF-8."},
      {"utf8_cut_at_message_end", frame(0x1, "w\xC3", false) + frame(0x0, ""), 1007,
       "The server sent a text message that is not well-formed UTF-8."},
      {"close_reason_not_utf8", frame(0x8, close_payload(1000, "\xFF")), 1007,
       "The server sent a close reason that is not well-formed UTF-8."},
      {"close_of_one_byte", frame(0x8, bytes({0x03})), 1002,
       "The server sent a close frame with a one-byte payload."},
      {"length_16_bit_not_minimal", bytes({0x81, 0x7E, 0x00, 0x05}) + "Hello", 1002,
       "The server sent a frame length in more bytes than it needs."},
      {"length_64_bit_not_minimal", long_header(0x82, 0xFFFF), 1002,
       "The server sent a frame length in more bytes than it needs."},
      {"length_with_top_bit", long_header(0x82, std::uint64_t{1} << 63), 1002,
       "The server sent a frame length with its most significant bit set."},
      // Limits: the header's claim is enough.
      {"text_of_64KiB_plus_1", bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01}), 1009,
       "The server sent a message of more than 65536 bytes."},
      {"fragments_past_64KiB", frame(0x1, std::string(65'535, 'x'), false) + bytes({0x80, 0x02}), 1009,
       "The server sent a message of more than 65536 bytes."},
      {"frame_of_16MiB_under_the_message_limit", long_header(0x82, 16'777'216), 1009,
       "The server sent a message of more than 65536 bytes."},
      {"frame_of_16MiB_plus_1", long_header(0x82, 16'777'217), 1009,
       "The server sent a frame of 16777217 bytes, over the limit of 16777216 bytes.", kLargeMessages},
      {"frame_of_16MiB_plus_1_default_limits", long_header(0x82, 16'777'217), 1009,
       "The server sent a frame of 16777217 bytes, over the limit of 16777216 bytes."},
  };
  // The three bits below FIN, one at a time: 0x80 | 0x40 | 0x1 is 0xC1, otherwise a valid empty
  // text frame. The case names show the bits in decimal, such as reserved_bit_64.
  for (const int rsv : {0x40, 0x20, 0x10}) {
    cases.push_back({"reserved_bit_" + std::to_string(rsv), bytes({0x80 | rsv | 0x1, 0x00}), 1002,
                     "The server set a reserved bit of a frame header, but no extension is in use."});
  }
  // The four-bit values other than 0, 1, 2, 8, 9 and 10. FIN is set and the payload empty, so no
  // rule about control frames can fail first.
  for (const int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    cases.push_back({"opcode_" + std::to_string(opcode), bytes({0x80 | opcode, 0x00}), 1002,
                     "The server sent a frame with the unknown opcode " + std::to_string(opcode) + "."});
  }
  // Several sit just outside an accepted range: 999 below 1000, 2999 below 3000 and 5000 above
  // 4999. 65535 is the most that two bytes can hold.
  for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({"close_code_" + std::to_string(code),
                     frame(0x8, close_payload(static_cast<std::uint16_t>(code))), 1002,
                     "The server sent the close code " + std::to_string(code) + ", which is not allowed."});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ClientFramer, AcceptsTheLargestFrameItsLimitsAllow) {
  // With room for larger messages, a 16 MiB header is waited for, not refused.
  ClientFramer framer(kLargeMessages, example_mask());
  framer.feed(long_header(0x82, 16'777'216));
  auto event = framer.next_event();
  // Two levels: the call succeeded, but it holds no event until the payload has come.
  ASSERT_TRUE(event);
  EXPECT_FALSE(*event);
  const std::string payload(16'777'216, 'z');
  framer.feed(payload);
  event = framer.next_event();
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(std::get<Binary>(**event).data.size(), payload.size());
}

// Follows the path of a real socket read: borrow space, write into it, commit the count, then
// drain. The space is asked for again in each round, and it must offer at least kReadChunk bytes
// even while part of a frame is waiting.
TEST(ClientFramer, ReadsFromTheSpaceItLends) {
  ClientFramer framer({}, example_mask());
  const std::string input = frame(0x1, "Hello") + frame(0x9, "hb");
  std::vector<std::string> events;
  for (const char byte : input) {
    const std::span<char> space = framer.input_space();
    ASSERT_GE(space.size(), ClientFramer::kReadChunk);
    space[0] = byte;
    // Just the committed byte counts as input; the rest of the lent space is ignored.
    framer.commit_input(1);
    const Outcome outcome = drain(framer);
    ASSERT_FALSE(outcome.failure);
    for (const auto& e : outcome.events) events.push_back(describe(e));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"text:Hello", "ping:hb"}));
}

// --- sending ----------------------------------------------------------------------------------

TEST(ClientFramer, WritesTheRfcMaskedExamplesByteForByte) {
  ClientFramer framer({}, example_mask());
  ASSERT_TRUE(framer.send_text("Hello"));
  // The second byte is the mask bit with length 5, the next four are the key. The fifth letter
  // uses the first key byte again: 0x6f ^ 0x37 is 0x58.
  EXPECT_EQ(framer.output(), bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  framer.consume_output(framer.output().size());

  // An unmasked ping "Hello" is answered by the masked pong "Hello" of the same section.
  framer.feed(bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // Reporting the ping is also what queues its pong, so the output is filled by this call and not
  // by feed.
  ASSERT_TRUE(framer.next_event());
  EXPECT_EQ(framer.output(), bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(ClientFramer, WritesEachLengthFormOnce) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126},
                                 std::size_t{65'535}, std::size_t{65'536}, std::size_t{200'000}}) {
    ClientFramer framer;  // masks from the operating system
    const std::string text(size, 'q');
    ASSERT_TRUE(framer.send_text(text));
    // Two bytes of header and four of key make 6; the 16-bit length adds 2 and the 64-bit length
    // 8. The largest size, 200,000, is past the default limit for received messages, which does
    // not bind sending.
    const std::size_t header = size < 126 ? 6 : size <= 0xFFFF ? 8 : 14;
    EXPECT_EQ(framer.output().size(), header + size);
    const auto sent = sent_frames(framer.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].fin);
    EXPECT_TRUE(sent[0].masked);
    EXPECT_EQ(sent[0].opcode, 0x1);
    EXPECT_EQ(sent[0].payload, text) << size;
  }
}

TEST(ClientFramer, DrawsAFreshMaskForEveryFrame) {
  ClientFramer framer;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(framer.send_text("same"));
    // The four-byte payload uses the short length form, so the key starts at offset 2.
    keys.emplace_back(framer.output().substr(2, 4));
    const auto sent = sent_frames(framer.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "same");
    framer.consume_output(framer.output().size());
  }
  std::sort(keys.begin(), keys.end());
  // After sorting, equal keys are neighbours, and unique returns the end just when there are none.
  // Random keys could still meet: 200 keys make 19,900 pairs over 2^32 values, about one run in
  // 216,000.
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(ClientFramer, KeepsUnwrittenOutputInOrder) {
  ClientFramer framer({}, example_mask());
  ASSERT_TRUE(framer.send_text("one"));
  // Copied, because the calls below change what output() shows.
  const std::string text_frame(framer.output());
  framer.consume_output(3);  // a short write
  framer.feed(frame(0x9, "p"));
  ASSERT_TRUE(framer.next_event());
  ASSERT_TRUE(framer.send_close(1000, "bye"));

  const std::string rest(framer.output());
  // The text frame has 2 + 4 + 3 = 9 bytes, of which 6 are left. They must stay in front: a pong
  // put before them would land inside a half-written frame. The decoding below skips them to start
  // at a frame border.
  ASSERT_EQ(rest.substr(0, text_frame.size() - 3), text_frame.substr(3));
  const auto sent = sent_frames(std::string_view(rest).substr(text_frame.size() - 3));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].opcode, 0xA);
  EXPECT_EQ(sent[0].payload, "p");
  EXPECT_EQ(sent[1].opcode, 0x8);
  // A close that the client starts carries its reason, unlike a reply to the server's close.
  EXPECT_EQ(sent[1].payload, close_payload(1000, "bye"));
  framer.consume_output(framer.output().size());
  EXPECT_TRUE(framer.output().empty());
}

struct SendRefusal {
  std::string name;
  // Holds the call itself, so one table can cover both send_text and send_close.
  std::function<util::Status(ClientFramer&)> act;
  std::string sentence;
};

void PrintTo(const SendRefusal& c, std::ostream* os) { *os << c.name; }

class Sending : public ::testing::TestWithParam<SendRefusal> {};

// A refused call must leave the framer as it was: nothing queued, and no close marked as sent, so
// a correct close can still follow.
TEST_P(Sending, RefusesWithASentenceAndWritesNothing) {
  ClientFramer framer({}, example_mask());
  const auto result = GetParam().act(framer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().sentence);
  EXPECT_TRUE(framer.output().empty());
  EXPECT_FALSE(framer.close_sent());
}

// A reason of 124 bytes and the code would make 126, one over the limit of a control frame. "\xC3"
// is the first half of a two-byte sequence, so it is refused as incomplete.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Sending,
    ::testing::Values(
        SendRefusal{"text_not_utf8", [](ClientFramer& f) { return f.send_text("a\xFF"); },
                    "A WebSocket text message must be well-formed UTF-8."},
        SendRefusal{"close_code_1005", [](ClientFramer& f) { return f.send_close(1005); },
                    "1005 is not a close code that may be sent."},
        SendRefusal{"close_code_1006", [](ClientFramer& f) { return f.send_close(1006); },
                    "1006 is not a close code that may be sent."},
        SendRefusal{"close_code_999", [](ClientFramer& f) { return f.send_close(999); },
                    "999 is not a close code that may be sent."},
        SendRefusal{"close_reason_124_bytes",
                    [](ClientFramer& f) { return f.send_close(1000, std::string(124, 'r')); },
                    "A WebSocket close reason must be at most 123 bytes."},
        SendRefusal{"close_reason_not_utf8", [](ClientFramer& f) { return f.send_close(1000, "\xC3"); },
                    "A WebSocket close reason must be well-formed UTF-8."}),
    [](const auto& info) { return info.param.name; });

TEST(ClientFramer, SendsNothingAfterItsClose) {
  ClientFramer framer({}, example_mask());
  ASSERT_TRUE(framer.send_close(1000));
  const std::string after_close(framer.output());
  EXPECT_EQ(framer.send_text("x").error(), "The WebSocket is closing; no more messages can be sent.");
  EXPECT_EQ(framer.send_close(1000).error(), "The WebSocket close was already sent.");
  // The same bytes as before, so neither refused call added a frame or touched the waiting close.
  EXPECT_EQ(framer.output(), after_close);
}

TEST(ClientFramer, AFailingRandomSourceSendsNothing) {
  const MaskSource broken = [](std::span<std::uint8_t, 4>) -> util::Status {
    return util::fail("The operating system's random source failed (test).");
  };
  ClientFramer framer({}, broken);
  EXPECT_EQ(framer.send_text("x").error(), "The operating system's random source failed (test).");
  // The failure comes through unchanged, and no header without its payload is left in the queue.
  EXPECT_TRUE(framer.output().empty());

  // A ping that cannot be answered fails the connection as an internal error.
  framer.feed(frame(0x9, "p"));
  // Reading can fail for a sending reason: the ping needs a pong, the pong needs a mask, and the
  // source gives none.
  const auto event = framer.next_event();
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), (Failure{1011, "The operating system's random source failed (test)."}));
  // The usual close frame is absent here, since it would need a mask as well. The caller learns of
  // the failure from the returned error alone.
  EXPECT_TRUE(framer.output().empty());
}

// --- handshake values ---------------------------------------------------------------------------

TEST(Handshake, AcceptValueOfTheRfcExample) {
  // The value depends on the key alone, so one fixed pair can be compared exactly, letter case
  // included.
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, ClientKeysAreFreshSixteenByteNonces) {
  const auto a = new_client_key();
  const auto b = new_client_key();
  ASSERT_TRUE(a && b);
  // Base64 turns 3 bytes into 4 characters: 16 bytes are five groups and one byte over, so 20 + 4
  // = 24 characters, of which the last two are padding.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->substr(22), "==");
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace platform::ws
