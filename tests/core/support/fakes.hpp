#pragma once

// Stand-ins for the core's services: an exchange client with scripted answers and a published
// snapshot the test changes, a sign-in provider whose revocations answer from a script, and the
// two credential stores in memory with a failure that can be planted on each operation. The state
// of each is shared with the test, which keeps reading it after the core took the object.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_provider.hpp"
#include "exchange/exchange_client.hpp"
#include "keychain/key_store.hpp"
#include "sign_out_intent/sign_out_intent.hpp"

namespace core_test {

inline keychain::DeviceKey key(std::optional<std::string> id, std::optional<std::string> account,
                               std::string secret = "vlt_live_secret") {
  return keychain::DeviceKey{std::move(id), std::move(account), util::SecretBuffer::take(secret)};
}

inline util::Status answer(const std::optional<std::string>& failure) {
  if (failure) return util::fail(*failure);
  return {};
}

class FakeExchange final : public exchange::ExchangeClient {
 public:
  std::vector<std::string> calls;  // in order: "connect key-1", "cancel_all_sheets", "disconnect" ...
  std::optional<std::string> connect_fails, cancel_fails, resume_fails, reconnect_fails,
      quote_assets_fail;
  std::vector<std::vector<std::string>> quote_assets_sent;
  std::vector<std::vector<std::string>> quote_assets_tried;  // through try_set_quote_assets
  std::vector<exchange::PartialSheetUpdate> partial_updates;
  util::async::Watch<exchange::ExchangeSnapshot> published{exchange::ExchangeSnapshot{}};

  void change(const std::function<void(exchange::ExchangeSnapshot&)>& edit) {
    exchange::ExchangeSnapshot next = *published.borrow();
    edit(next);
    published.send(std::move(next));
  }

  boost::asio::awaitable<util::Status> refresh_sheet_policy(bool) override { co_return util::Status{}; }
  boost::asio::awaitable<util::Status> resume_maker_risk() override { co_return util::Status{}; }
  boost::asio::awaitable<util::Status> connect(const keychain::DeviceKey& k) override {
    calls.push_back("connect " + k.key_id.value_or("?"));
    co_return answer(connect_fails);
  }
  boost::asio::awaitable<util::Status> heartbeat() override { co_return util::Status{}; }
  boost::asio::awaitable<util::Status> send_partial_sheet_update(
      exchange::PartialSheetUpdate update) override {
    partial_updates.push_back(std::move(update));
    co_return util::Status{};
  }
  boost::asio::awaitable<util::Status> set_quote_assets(std::vector<std::string> symbols) override {
    calls.push_back("set_quote_assets");
    quote_assets_sent.push_back(symbols);
    co_return answer(quote_assets_fail);
  }
  util::Status try_set_quote_assets(std::vector<std::string> symbols) override {
    quote_assets_tried.push_back(std::move(symbols));
    return answer(quote_assets_fail);
  }
  boost::asio::awaitable<util::Status> cancel_all_sheets() override {
    calls.push_back("cancel_all_sheets");
    co_return answer(cancel_fails);
  }
  boost::asio::awaitable<util::Result<exchange::custom::maker::WithdrawAllAck>> withdraw_custom_quotes(
      std::uint64_t) override {
    co_return util::fail("not used");
  }
  boost::asio::awaitable<util::Status> resume() override {
    calls.push_back("resume");
    co_return answer(resume_fails);
  }
  boost::asio::awaitable<util::Status> reconnect() override {
    calls.push_back("reconnect");
    co_return answer(reconnect_fails);
  }
  boost::asio::awaitable<void> disconnect() override {
    calls.push_back("disconnect");
    co_return;
  }
  util::async::WatchReceiver<exchange::ExchangeSnapshot> subscribe() const override {
    return published.subscribe();
  }
};

class FakeAuth final : public auth::AuthProvider {
 public:
  std::vector<std::string> revoked;  // key ids asked for, in order
  // How many revocations were asked for, counted once each is in `revoked`: a test thread that
  // waits on a runtime thread's revocation waits on this, then reads `revoked`.
  std::atomic<std::size_t> revocations{0};
  std::deque<std::optional<std::string>> revoke_answers;  // next answers; empty: success

  boost::asio::awaitable<util::Result<keychain::DeviceKey>> sign_in(std::string) override {
    co_return util::fail("not used");
  }
  boost::asio::awaitable<void> cancel() override { co_return; }
  boost::asio::awaitable<util::Status> revoke(keychain::DeviceKey k) override {
    revoked.push_back(k.key_id.value_or("?"));
    revocations.store(revoked.size());
    std::optional<std::string> failure;
    if (!revoke_answers.empty()) {
      failure = revoke_answers.front();
      revoke_answers.pop_front();
    }
    co_return answer(failure);
  }
};

struct KeyStoreState {
  std::optional<keychain::DeviceKey> stored;
  std::optional<std::string> store_fails, load_fails, delete_fails;
};

class MemoryKeyStore final : public keychain::KeyStore {
 public:
  explicit MemoryKeyStore(std::shared_ptr<KeyStoreState> state) : state_(std::move(state)) {}
  util::Status store(const keychain::DeviceKey& k) override {
    if (state_->store_fails) return util::fail(*state_->store_fails);
    state_->stored = k.duplicate();
    return {};
  }
  util::Result<std::optional<keychain::DeviceKey>> load() override {
    if (state_->load_fails) return util::fail(*state_->load_fails);
    if (!state_->stored) return std::optional<keychain::DeviceKey>{};
    return std::optional<keychain::DeviceKey>{state_->stored->duplicate()};
  }
  util::Status delete_() override {
    if (state_->delete_fails) return util::fail(*state_->delete_fails);
    state_->stored.reset();
    return {};
  }

 private:
  std::shared_ptr<KeyStoreState> state_;
};

struct MarkerState {
  std::optional<std::string> content;  // absent: no marker
  std::optional<std::string> read_fails, mark_fails, clear_fails, revoked_fails;
};

class MemorySignOutIntent final : public sign_out_intent::SignOutIntent {
 public:
  explicit MemorySignOutIntent(std::shared_ptr<MarkerState> state) : state_(std::move(state)) {}
  util::Result<bool> is_pending() override {
    if (state_->read_fails) return util::fail(*state_->read_fails);
    return state_->content.has_value();
  }
  util::Status mark_pending() override {
    if (state_->mark_fails) return util::fail(*state_->mark_fails);
    state_->content = "pending";
    return {};
  }
  util::Status clear() override {
    if (state_->clear_fails) return util::fail(*state_->clear_fails);
    state_->content.reset();
    return {};
  }
  util::Status mark_server_revoked() override {
    if (state_->revoked_fails) return util::fail(*state_->revoked_fails);
    state_->content = "revoked";
    return {};
  }
  util::Result<bool> server_revocation_pending() override {
    if (state_->read_fails) return util::fail(*state_->read_fails);
    return state_->content.has_value() && *state_->content != "revoked";
  }

 private:
  std::shared_ptr<MarkerState> state_;
};

}  // namespace core_test

#include "account_state/account_state.hpp"
#include "core/core.hpp"
#include "util/async/runtime.hpp"

namespace core_test {

// An account state whose preparation fails with a planted sentence.
class FailingAccountState final : public account_state::AccountState {
 public:
  util::Result<bool> prepare(std::string_view) override {
    return util::fail("Could not clear previous account caches");
  }
};

// The fakes a core stands on, shared with the test that watches them, and a core over them.
struct CoreFakes {
  std::unique_ptr<core::Core> core_on(util::async::Clock& clock) const {
    return std::make_unique<core::Core>(auth, std::make_unique<MemoryKeyStore>(keys),
                                        std::make_unique<MemorySignOutIntent>(marker), exchange,
                                        "My laptop", clock);
  }

  std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<KeyStoreState> keys = std::make_shared<KeyStoreState>();
  std::shared_ptr<MarkerState> marker = std::make_shared<MarkerState>();
};

// A core over the fakes above, on a manual clock.
struct Harness : CoreFakes {
  Harness() { make_core(); }

  void make_core() { core = core_on(clock); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Signs in with a key as the command layer does: begin, the browser's outcome, finish.
  util::Status sign_in(keychain::DeviceKey issued) {
    auto begun = core->begin_sign_in();
    if (!begun) return util::fail(begun.error());
    return run(core->finish_sign_in(std::move(issued)));
  }

  util::async::ManualClock clock;
  util::async::Runtime runtime;
  std::unique_ptr<core::Core> core;
};

}  // namespace core_test
