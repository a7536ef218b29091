#pragma once

// The exchange maker-risk session: one per process, shared by the commands
// "get_exchange_maker_risk" and "save_exchange_maker_risk". It joins the core's admission, the
// HTTP gateway and the per-account receipt file under one rule set:
// - a read is accepted only if it is not older than the settings last accepted, and is kept in the
//   receipt file;
// - a write is a compare-and-set on the version the user's change was based on; its receipt is on
//   disk, "unknown", before the request leaves, and its outcome is recorded afterwards;
// - a write whose outcome stays unknown is never sent again, and blocks further writes of the
//   account until a later read has observed the exchange's version ("observedUnknown").
// One asynchronous lock serialises every read and write of all accounts, requests included.
// A request in flight is dropped when the core's take-invalidation generation moves.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exchange_maker_risk/admission.hpp"
#include "exchange_maker_risk/gateway/transport.hpp"
#include "exchange_maker_risk/session/write_state.hpp"
#include "exchange_maker_risk/settings.hpp"
#include "exchange_maker_risk/store/store.hpp"
#include "platform/http/client.hpp"
#include "util/async/async_mutex.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange_maker_risk::session {

enum class ReadState : std::uint8_t {
  ready,              // read just now and accepted
  not_available_yet,  // the exchange does not offer the settings to this account now
  read_failed,        // not made, or not accepted
};

// What both commands answer. JSON: accountId, readState, writeAllowed, stale, settings (the
// snake_case record or null), lastWrite, unresolved.
struct View {
  std::string account_id;
  ReadState read_state = ReadState::read_failed;
  bool write_allowed = false;
  bool stale = true;
  std::optional<Settings> settings;
  std::optional<WriteState> last_write;
  bool unresolved = false;
};

class Session {
 public:
  // The gateway on `base_url` ("Invalid exchange risk URL", "Exchange risk HTTP unavailable") and
  // the receipt store on `folder` and the base without trailing "/".
  static util::Result<std::shared_ptr<Session>> create(std::string_view base_url,
                                                       std::filesystem::path folder,
                                                       platform::http::ClientOptions options = {});

  Session(store::Store store, std::shared_ptr<gateway::Transport> transport)
      : store_(std::move(store)), transport_(std::move(transport)) {}

  static View view(const store::Saved& record, ReadState read_state, bool write_permitted,
                   std::optional<WriteState> last_write_override);

  // One read of the exchange into `record`; the caller holds the lock.
  boost::asio::awaitable<util::Result<View>> refresh(const Admission& admission,
                                                     store::Saved& record,
                                                     std::optional<WriteState> override_state);
  boost::asio::awaitable<util::Result<View>> read(const Admission& admission);
  // The view of an account for which no admission was granted.
  boost::asio::awaitable<util::Result<View>> unavailable(std::string account_id,
                                                         ReadState read_state);
  boost::asio::awaitable<util::Result<View>> save(const Admission& admission,
                                                  std::uint64_t expected_policy_version,
                                                  std::optional<Policy> policy);

  const store::Store& store() const { return store_; }

 private:
  store::Store store_;
  std::shared_ptr<gateway::Transport> transport_;
  util::async::AsyncMutex mutex_;
};

const util::json::Enum<ReadState>& json_enum(util::json::Tag<ReadState>);
const util::json::Record<View>& json_record(util::json::Tag<View>);

}  // namespace exchange_maker_risk::session
