#pragma once

// The program's one access to the exchange's maker loss limits: the catalog's loss-limit
// capability, the settings, and the three writes (policy replacement, incident resume, drawdown
// reset), with the device key of the signed-in account as bearer credential. Nothing is stored on
// disk: the exchange is the only source of truth, every write is followed by a fresh read, and
// nothing is ever sent twice automatically. The state (what the user last saw, the review waiting
// for confirmation, the binding it was built under) lives in memory behind one asynchronous lock,
// held by one action at a time across its requests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "maker_loss/identity.hpp"
#include "platform/http/client.hpp"
#include "util/async/async_mutex.hpp"
#include "util/result.hpp"

namespace maker_loss {

// One pending change: the exact body a confirmation will send, under a random token.
struct Review {
  std::string token;      // 32 lower-case hexadecimal characters
  std::string operation;  // "settings", "resume" or "reset"
  nlohmann::json request;
};

// What the command answers: {current, capability, settings, review, message}, every key present.
struct View {
  bool current = false;
  std::optional<nlohmann::json> capability;
  std::optional<nlohmann::json> settings;
  std::optional<Review> review;
  std::optional<std::string> message;

  std::string to_text() const;
  nlohmann::json to_value() const;
};

struct State {
  View view;
  std::optional<Binding> binding;
  bool fresh = false;  // a complete read since the last write attempt or binding change
};

inline constexpr std::string_view kNotAvailableYet = "Not available yet";

class Session {
 public:
  static constexpr std::size_t kMaxBody = 4'194'304;

  // An https base URL, or http on 127.0.0.1, localhost or [::1]; no user, password, query or
  // fragment ("Invalid loss limits URL"). "Loss limits transport unavailable" when the client
  // cannot be built. `options` is for tests; its time limit is replaced by 5 s.
  static util::Result<std::shared_ptr<Session>> create(std::string_view base_url,
                                                       platform::http::ClientOptions options = {});

  Session(std::string base, std::shared_ptr<platform::http::Client> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  // The endpoint answered 404 or 503.
  struct NotAvailable {};
  using Answer = std::variant<nlohmann::json, NotAvailable, std::string>;

  // GET without a body; with one, POST when `post` is set, else PUT. Sentences: "Account changed;
  // refresh loss limits", "Outcome unknown; read current loss limits", "Invalid loss limits
  // response", "CAS conflict; read current limits and review again", "Exchange refused loss
  // limits request; read and review again".
  boost::asio::awaitable<Answer> request(std::string path, std::optional<nlohmann::json> body,
                                         bool post, const Identity& identity);

  // Reads the capability and the settings into `state`; the caller holds the lock.
  boost::asio::awaitable<util::Status> refresh(State& state, const Identity& identity);

  util::async::AsyncMutex& mutex() { return mutex_; }
  State& state() { return state_; }  // only with `mutex()` held
  const std::string& base() const { return base_; }

 private:
  std::string base_;  // without trailing "/"
  std::shared_ptr<platform::http::Client> client_;
  util::async::AsyncMutex mutex_;
  State state_;
};

}  // namespace maker_loss
