// Feeds arbitrary bytes to the decoders of exchange frames and HTTP bodies. Whatever the input,
// they must answer with a decoded message or one sentence: no crash, no hang, no sanitizer report.
//
// The first byte chooses the road: a WebSocket frame, or an HTTP body under one of the read paths
// (the rest of the input is the text).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/protocol/wire/decode.hpp"

namespace {

constexpr std::array<std::string_view, 8> kPaths{"/sheet",
                                                 "/catalog",
                                                 "/account",
                                                 "/market/BTCUSDT/closes?limit=60",
                                                 "/history?limit=50",
                                                 "/positions?limit=50&custom_rfqs=v1",
                                                 "/sheets/history?limit=50",
                                                 "/unknown"};

// A refusal is one of the known sentences, never a detail of the input.
void expect_sentence(const std::string& error) {
  if (error != "Exchange sent an invalid message" &&
      error != "Exchange sent an invalid custom message" &&
      error != "Invalid custom message shape") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint8_t road = data[0] % (kPaths.size() + 1);
  const auto decoded = road == kPaths.size()
                           ? exchange::protocol::wire::decode_ws(text)
                           : exchange::protocol::wire::decode_http(kPaths[road], text);
  if (!decoded) expect_sentence(decoded.error());
  return 0;
}
