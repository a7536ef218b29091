// Feeds arbitrary bytes, as a server would send them, to the client WebSocket framer. Whatever the
// input, it must give well-formed events or one failure with a close code: no crash, no hang, no
// sanitizer report, and the same answer however the bytes are split into reads.
//
// The first byte chooses the limits (the connection's, or small ones that the input can reach)
// and the size of the reads; the rest is the byte stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ws/client_framer.hpp"
#include "util/text/utf8.hpp"

namespace {

using platform::ws::ClientFramer;

void check(bool holds) {
  if (!holds) std::abort();
}

bool sendable(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Checks one event against the limits and describes it for the comparison of the two runs.
std::string checked(const platform::ws::Event& event, const platform::ws::Limits& limits) {
  using namespace platform::ws;
  if (const auto* text = std::get_if<Text>(&event)) {
    check(text->data.size() <= limits.max_message);
    check(util::text::is_valid_utf8(text->data));
    return "t" + text->data;
  }
  if (const auto* binary = std::get_if<Binary>(&event)) {
    check(binary->data.size() <= limits.max_message);
    return "b" + binary->data;
  }
  if (const auto* ping = std::get_if<Ping>(&event)) {
    check(ping->payload.size() <= 125);
    return "i" + ping->payload;
  }
  if (const auto* pong = std::get_if<Pong>(&event)) {
    check(pong->payload.size() <= 125);
    return "o" + pong->payload;
  }
  const auto& close = std::get<Close>(event);
  check(!close.code || sendable(*close.code));
  check(close.reason.size() <= 123 && util::text::is_valid_utf8(close.reason));
  check(close.code || close.reason.empty());
  return "c" + std::to_string(close.code.value_or(0)) + close.reason;
}

// Every frame the client queued is whole, final, masked and a pong or a close.
void check_output(std::string_view out) {
  while (!out.empty()) {
    check(out.size() >= 6);
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    check(b0 == 0x8A || b0 == 0x88);
    check((b1 & 0x80) != 0 && (b1 & 0x7F) <= 125);
    const std::size_t size = 6 + (b1 & 0x7F);
    check(out.size() >= size);
    out.remove_prefix(size);
  }
}

struct Run {
  std::vector<std::string> events;
  std::string failure;
  std::string output;
};

Run run(std::string_view input, std::size_t piece, const platform::ws::Limits& limits) {
  ClientFramer framer(limits, [](std::span<std::uint8_t, 4> key) -> util::Status {
    key[0] = 0x12;
    key[1] = 0x34;
    key[2] = 0x56;
    key[3] = 0x78;
    return {};
  });
  Run result;
  bool ended = false;
  for (std::size_t at = 0; at < input.size() && !ended; at += piece) {
    framer.feed(input.substr(at, piece));
    for (;;) {
      auto event = framer.next_event();
      if (!event) {
        const auto code = event.error().close_code;
        check(code == 1002 || code == 1007 || code == 1009 || code == 1011);
        check(!event.error().sentence.empty());
        check(framer.failed() && framer.close_sent());
        const auto again = framer.next_event();
        check(!again && again.error() == event.error());
        result.failure = std::to_string(code) + event.error().sentence;
        ended = true;
        break;
      }
      if (!*event) break;
      result.events.push_back(checked(**event, limits));
      if (std::holds_alternative<platform::ws::Close>(**event)) {
        check(framer.close_received() && framer.close_sent());
        const auto after = framer.next_event();
        check(after && !*after);
        ended = true;
        break;
      }
    }
  }
  check_output(framer.output());
  result.output = std::string(framer.output());
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const platform::ws::Limits limits = (data[0] & 1) != 0
                                          ? platform::ws::Limits{.max_message = 300, .max_frame = 200}
                                          : platform::ws::Limits{};
  const std::size_t piece = (data[0] >> 1) == 0 ? input.size() + 1 : (data[0] >> 1);
  const Run whole = run(input, input.size() + 1, limits);
  const Run pieces = run(input, piece, limits);
  check(whole.events == pieces.events);
  check(whole.failure == pieces.failure);
  check(whole.output == pieces.output);
  return 0;
}
