#pragma once

// The protocol state of the program's one exchange connection: a plain object without input or
// output of its own, owned by the connection task, which feeds it every decoded server message
// and HTTP read result (`apply`) and asks it to encode every client operation
// (`encode_sheet_mode`). It keeps the client operations in flight, the sheet rows the exchange
// holds, the account the connection belongs to and the bookkeeping of the paged reads, and changes
// the connection task's working copy of the exchange snapshot.
//
// It applies every private event of the account exactly once across restarts: the replay
// checkpoint (`checkpoint`, saved in `checkpoints` under the account id) records the cursors
// applied and the display id given to each fill, and is saved after each applied event or page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/replay/checkpoint.hpp"
#include "exchange/protocol/replay/store.hpp"
#include "exchange/protocol/request.hpp"
#include "exchange/protocol/wire/contract.hpp"
#include "util/result.hpp"

namespace util::async {
class Clock;
}  // namespace util::async

namespace exchange::protocol::wire {
struct Account;
struct CancelAck;
struct Catalog;
struct Fill;
struct HistoryPage;
struct PositionsPage;
struct ResumeAck;
struct Settlement;
struct Decoded;  // exchange/protocol/wire/decode.hpp
struct SheetAck;
struct SheetHistoryPage;
struct SheetSnapshot;
}  // namespace exchange::protocol::wire

namespace exchange::protocol {

// One positions read over all its pages.
struct PositionsBatch {
  std::string path;                               // the page now awaited
  std::optional<std::string> snapshot_cursor;     // of the first page
  std::uint64_t revision = 0;                     // positions_revision when the batch started
  std::set<std::string> requested;                // every page path asked for in this batch
  std::map<std::string, OpenPosition> positions;  // by exchange fill id
  std::map<std::string, custom::Position> custom_positions;  // by fill id
  bool fresh = true;                                         // every page so far was fresh

  bool operator==(const PositionsBatch&) const = default;
};

// A page is fresh when the snapshot has a server time and the page's `as_of` lies at most
// 10,000 ms before it and at most 1,000 ms after it.
bool fresh(std::int64_t as_of, const ExchangeSnapshot& snapshot,
           std::chrono::steady_clock::time_point now);

// The asset of a recent-closes read path ("/market/BTCUSDT/closes?limit=60" or "…?limit=1440";
// the asset may be empty); none for any other path.
std::optional<std::string> closes_asset(std::string_view path);

// The asset and its (close text, end time) pairs of a recent-closes message; none for any other.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::int64_t>>>>
chart_series(const wire::Decoded& message);

class ClientProtocol {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The local wall clock in Unix ms (sent_timestamp_ms unless a test drives it).
  using WallClock = std::function<std::uint64_t()>;

  // The most sheet-history rows kept, newest first.
  static constexpr std::size_t kMaxHistory = 200;
  // A paged read follows at most this many pages per chain.
  static constexpr std::uint64_t kMaxPages = 4;

  // `clock` is the monotonic clock of in-flight ages and liveness stamps; it must outlive the
  // state.
  explicit ClientProtocol(const util::async::Clock& clock, WallClock wall = {});
  ClientProtocol();

  // The address to open: the base, with the query pair custom_rfqs=v1 appended when opted in.
  // The base was checked when the configuration was read; one that does not parse is returned
  // unchanged.
  std::string websocket_url(std::string_view base) const;

  // A new WebSocket is open: resets the state that belongs to one connection.
  void connected();

  // One queued operation as the text of one frame, recorded in flight (all but the heartbeat).
  // `partial` sends a sheet operation as "sheet_update" even while no sheet is live.
  util::Result<std::string> encode_sheet_mode(const Request& request, bool partial);

  // Folds one decoded message into the state and the snapshot copy. A failure sentence means the
  // connection can no longer be trusted.
  util::Result<Outcome> apply(wire::Decoded message, ExchangeSnapshot& snapshot);

  // "/path?limit=50", with "&cursor=…" when a cursor is given (form-encoded).
  static std::string page_path(std::string_view path, const std::optional<std::string>& cursor);
  // The same, with "&custom_rfqs=v1" for "/positions" and "/history" when opted in.
  static std::string page_path(bool custom_rfqs, std::string_view path,
                               const std::optional<std::string>& cursor);
  // Counts one more page of `chain`; appends the next page's path to `reads` while fewer than
  // four pages were counted and a cursor is given.
  void next_page(const std::string& chain, const std::optional<std::string>& cursor,
                 std::vector<std::string>& reads);
  // Whether a trade-history page belongs to the chain being read: a first page (no "cursor=" in
  // its path) starts the chain with its snapshot cursor.
  bool page_matches(const std::string& snapshot_cursor, const std::optional<std::string>& path);
  // "History account did not match connection" unless the catalog named this account.
  util::Status match_account(std::string_view account) const;

  // The positions schedule: a change makes a read due in `seconds` unless one is due sooner; a
  // failure drops the batch and backs off 1, 2, 4, 8, 16, then 30 seconds; a due read starts a
  // batch and returns its first path.
  void positions_changed(std::uint64_t seconds);
  void positions_failed();
  std::vector<std::string> poll_positions();

  // Forgets the sheet reads in flight, so that late answers to them are ignored.
  void abandon_sheet_reads();

  // At each risk refresh: a ledger that overflowed or is inconsistent is replaced by an empty one
  // (the supervision's fields and the replay marker kept) and the checkpoint saved; the day marker
  // and the history chain are reset; returns the first positions page (made due now), the first
  // history page and every catalog asset's recent-closes path.
  std::vector<std::string> refresh_risk_reads(ExchangeSnapshot& snapshot);

  // Records an applied private event: its cursor joins `seen_cursors`, becomes the checkpoint's
  // cursor, and the checkpoint is saved. "Private event arrived before catalog" without account.
  util::Status applied_cursor(std::string cursor, ExchangeSnapshot& snapshot);

  // Refreshes the checkpoint's copies of the snapshot (the ledger pruned to the server time first)
  // and saves it under the account. A failed save, or saves that are blocked because the saved
  // checkpoint could not be read, set `checkpoint_failed` and the notice "Applied events could not
  // be checkpointed; replay will retry from the last saved cursor"; nothing is saved before the
  // catalog named the account.
  void persist(ExchangeSnapshot& snapshot);

  // A fill's display id and contract, captured into the maker terminal and the fill ledger (open
  // when `counts_open` and not settled); the rows and the checkpoint are not touched.
  util::Result<std::pair<std::uint64_t, wire::ContractDisplay>> capture_fill(
      const wire::Fill& fill, ExchangeSnapshot& snapshot, bool counts_open);
  // Captures the fill and applies its row, display id and time; returns the row as stored.
  util::Result<Fill> apply_fill(wire::Fill fill, ExchangeSnapshot& snapshot, bool counts_open);
  // Offers a settlement's cash to the fill ledger and the P&L ledger.
  void capture_pnl_settlement(const wire::Settlement& settlement, ExchangeSnapshot& snapshot) const;

  // ---- state (the connection task reads account_id, listed_assets and sheet_known)

  std::optional<std::string> account_id;  // from this connection's catalog
  // The store every account's checkpoint is loaded from and saved in (the connection task puts the
  // file store here before the first message), and the replay state of the bound account.
  std::shared_ptr<replay::CheckpointStore> checkpoints =
      std::make_shared<replay::MemoryCheckpoints>();
  replay::Checkpoint checkpoint;
  // The saved checkpoint could not be read on this connection: nothing is saved over it.
  bool saves_blocked = false;
  std::map<std::uint64_t, Sent> in_flight;
  std::vector<Asset> assets;  // the rows of the sheet the exchange holds for this connection
  std::optional<std::set<std::string>> listed_assets;
  std::optional<std::string> history_notice;  // kept across connections
  std::optional<PositionsBatch> positions_batch;
  std::map<std::string, std::string> page_cursors;
  std::map<std::string, std::uint64_t> history_pages;
  // The `assets` JSON of each sheet version seen in the sheet history, by (API key id, version);
  // kept across connections.
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const nlohmann::json>>
      sheet_params;
  std::optional<std::int64_t> account_as_of;
  Instant last_message_at{};
  std::optional<Instant> last_live_message_at;
  std::optional<Instant> positions_due;
  std::uint64_t generation = 0;
  std::uint64_t positions_revision = 0;
  std::uint32_t positions_failures = 0;
  bool custom_rfqs = false;
  bool custom_history_complete = false;
  bool custom_positions_complete = false;
  bool sheet_live = false;
  bool sheet_known = false;

 private:
  // A handler's answer: the outcome, and whether the completion steps run.
  struct Handled {
    Outcome outcome;
    bool complete = true;
  };
  using Step = util::Result<Handled>;

  util::Status encode_sheet(const SheetRequest& request, bool partial, std::vector<Asset>& complete,
                            wire::Client& frame) const;

  Step custom_message(const std::optional<std::string>& cursor, custom::Message message,
                      ExchangeSnapshot& snapshot);
  Step catalog(const wire::Catalog& catalog, bool live, std::int64_t server_ts,
               ExchangeSnapshot& snapshot);
  Step price_tick(const wire::Tick& tick, ExchangeSnapshot& snapshot) const;
  Step feed_status(const wire::FeedStatus& status, ExchangeSnapshot& snapshot) const;
  Step recent_closes(const wire::Closes& series) const;
  Step account_snapshot(const wire::Account& account, ExchangeSnapshot& snapshot);
  Step sheet_snapshot(const std::optional<std::uint64_t>& id, const wire::SheetSnapshot& record,
                      ExchangeSnapshot& snapshot);
  Step sheet_ack(const std::optional<std::uint64_t>& id, const wire::SheetAck& ack,
                 ExchangeSnapshot& snapshot);
  Step cancel_ack(const std::optional<std::uint64_t>& id, const wire::CancelAck& ack,
                  ExchangeSnapshot& snapshot);
  Step error(const std::optional<std::uint64_t>& id, const wire::ApiError& error,
             ExchangeSnapshot& snapshot);
  // Marks a sheet operation answered by a refusal, and writes its status line when the code is
  // one this program knows.
  Effect refusal(Sent& sent, const wire::ApiError& error, std::uint64_t update_id,
                 ExchangeSnapshot& snapshot) const;
  Step sheet_history(const std::optional<std::string>& path, const wire::SheetHistoryPage& page,
                     ExchangeSnapshot& snapshot);
  Step replay_start(const wire::Catalog& catalog, std::int64_t server_ts,
                    ExchangeSnapshot& snapshot);
  Step live_fill(const std::optional<std::string>& cursor, wire::Fill fill,
                 ExchangeSnapshot& snapshot);
  Step live_settlement(const std::optional<std::string>& cursor, const wire::Settlement& settlement,
                       ExchangeSnapshot& snapshot);
  Step custom_event(const std::optional<std::string>& cursor, custom::Message message,
                    ExchangeSnapshot& snapshot);
  Step history_page(const std::optional<std::string>& path, const wire::HistoryPage& page,
                    ExchangeSnapshot& snapshot);
  Step positions_page(const std::optional<std::string>& path, const wire::PositionsPage& page,
                      ExchangeSnapshot& snapshot);
  Step resume_ack(const std::optional<std::uint64_t>& id, const wire::ResumeAck& ack,
                  std::int64_t server_ts, ExchangeSnapshot& snapshot);
  // After a private event was applied: the positions are stale and re-read one second later.
  void positions_stale(ExchangeSnapshot& snapshot);
  // The P&L ledger's history markers are forgotten (both revisions raised when one was set).
  static void clear_pnl_markers(ExchangeSnapshot& snapshot);
  // The terminal keeps only the fills still shown in rows, positions or a positions read.
  void retain_terminal_fills(ExchangeSnapshot& snapshot) const;
  void describe_history(ExchangeSnapshot& snapshot) const;

  const util::async::Clock* clock_;
  WallClock wall_;
};

}  // namespace exchange::protocol
