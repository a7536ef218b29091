#pragma once

// A connection without a socket: recorded server frames and HTTP bodies are decoded and applied
// to the protocol state on a copy of the published snapshot, exactly as the connection task does
// (a refused message leaves the published snapshot as it was); the reads an outcome asks for are
// answered from a path → body table; time is a manual monotonic clock and a manual wall clock;
// snapshots are compared with golden files byte for byte.
//
// Golden files live in tests/exchange/protocol/golden/<name>.json; run the tests with
// VELTRANO_UPDATE_GOLDEN=1 to write them afresh (then read the difference before committing).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/client_protocol.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace exchange::protocol::testing {

inline constexpr std::int64_t kServerTs = 1767225600000;  // 2026-01-01T00:00:00Z

// The text of one server frame: {"type", "id", "server_ts", "received_at", "cursor", "payload"}.
// `received_at` is written only for frames with an id (one millisecond before `server_ts`).
std::string frame(std::string_view type, std::optional<std::uint64_t> id, std::string_view payload,
                  std::optional<std::string> cursor = std::nullopt,
                  std::int64_t server_ts = kServerTs);

class Harness {
 public:
  Harness();
  // The protocol state holds the clocks by reference.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  util::async::ManualClock clock;
  std::uint64_t wall_ms = static_cast<std::uint64_t>(kServerTs);
  ClientProtocol protocol;
  ExchangeSnapshot snapshot;                  // the published value
  std::map<std::string, std::string> bodies;  // answers of HTTP reads, by path with query
  std::vector<std::string> reads;             // every path asked for, in order
  std::vector<std::string> unanswered;        // the paths the table could not answer

  // Decodes and applies one frame; reads of the outcome are answered from `bodies`.
  util::Result<Outcome> ws(std::string_view text);
  // The same for the body of one HTTP read.
  util::Result<Outcome> http(std::string_view path, std::string_view body);
  // Encodes one operation (the connection task's `send`).
  util::Result<std::string> send(const Request& request, bool partial = false);

  // A state that a catalog of these symbols named for `account`, without the replay start (no
  // checkpoint is loaded or saved).
  void listed(std::vector<std::string> symbols, std::string account = "acct_42");
  // A new WebSocket whose catalog lists BTCUSDT and ETHUSDT for `account`: the replay starts.
  util::Result<Outcome> connect(std::string account = "acct_42",
                                std::int64_t server_ts = kServerTs);

  // The published snapshot's JSON compared byte for byte with the golden file `name`.
  void expect_golden(std::string_view name) const;

 private:
  util::Result<Outcome> publish(util::Result<wire::Decoded> decoded);
};

}  // namespace exchange::protocol::testing
