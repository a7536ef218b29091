/*
 * Assembles a session from its collaborators and hands out what the rest of the lane asks of it.
 * Construction fills one shared block, and later calls read or replace parts of that block, taking
 * the mutex that belongs to the group of fields they touch. The transport getters differ only in
 * how strictly they match the current binding, and a null result means no match.
 */
#include "lane_b/make/session.hpp"

#include "agent/agent_control.hpp"
#include "asset_settings/registry.hpp"
#include "exchange/custom/gateway/gateway.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make {

Session::Session(std::filesystem::path base_directory, std::shared_ptr<SessionShared> shared)
    : base_directory_(std::move(base_directory)), shared_(std::move(shared)) {}

Session Session::create(std::filesystem::path base_directory) {
  auto shared = std::make_shared<SessionShared>();
  shared->clock = std::make_shared<dependencies::ServerClock>();
  shared->cli_detector = std::make_shared<dependencies::CachedCliDetector>();
  return Session(std::move(base_directory), std::move(shared));
}

util::Result<Session> Session::with_gateway(std::filesystem::path base_directory,
                                            std::string_view exchange_base) {
  // Built before the session, so a failure returns early with no shared state allocated.
  auto gateway = exchange::custom::gateway::Gateway::make(exchange_base);
  if (!gateway) return std::unexpected(gateway.error());
  Session session = create(std::move(base_directory));
  session.shared_->gateway = std::move(*gateway);
  return session;
}

// Takes no lock, so call it during setup, before other threads use the shared state.
Session& Session::with_asset_settings(std::shared_ptr<asset_settings::Registry> registry) {
  shared_->asset_settings = std::move(registry);
  return *this;
}

Session& Session::with_monotonic_clock(util::async::Clock& clock) {
  shared_->monotonic = &clock;
  return *this;
}

void Session::attach_agent(const agent::AgentControl& control) const {
  const std::lock_guard lock(shared_->pool_mutex);
  shared_->pool = control.pool();
}

bool Session::event_changed(const types::MakeSnapshot& snapshot) const {
  std::string text;
  try {
    text = util::json::to_text(snapshot);
  } catch (const std::exception&) {
    // The stored digest stays untouched, so the next snapshot that serialises is still compared
    // with the last one announced.
    return false;
  }
  const util::sha256::Digest digest = util::sha256::digest(text);
  // Comparing and storing under one lock keeps two concurrent callers with the same new snapshot
  // from both getting true. Serialising and hashing stay outside it to keep the hold short.
  const std::lock_guard lock(shared_->digest_mutex);
  if (shared_->emitted_digest == digest) return false;
  shared_->emitted_digest = digest;
  return true;
}

std::uint64_t Session::epoch() const { return shared_->epoch.load(); }

std::shared_ptr<transport::Transport> Session::pricing_transport() const {
  // Held until the copy is built, so a rebind under this mutex cannot replace the bearer while it
  // is being read.
  const std::lock_guard lock(shared_->wire_mutex);
  if (!shared_->wire || !shared_->wire->bearer) return nullptr;
  return std::make_shared<transport::Bearer>(transport::Bearer::recovery(*shared_->wire->bearer));
}

std::shared_ptr<transport::Transport> Session::transport_for_account(
    std::string_view account_id) const {
  const std::lock_guard lock(shared_->wire_mutex);
  if (!shared_->wire || !shared_->wire->bearer) return nullptr;
  if (shared_->wire->bearer->account() != account_id) return nullptr;
  return std::make_shared<transport::Bearer>(transport::Bearer::recovery(*shared_->wire->bearer));
}

std::shared_ptr<transport::Transport> Session::transport_for_facts(const Facts& facts) const {
  const std::lock_guard lock(shared_->wire_mutex);
  if (!shared_->wire || !shared_->wire->bearer) return nullptr;
  if (shared_->wire->bearer->account() != facts.account_id) return nullptr;
  // The same account bound under another flavour also yields null, where transport_for_account
  // would return a transport.
  if (shared_->wire->flavor != facts.flavor) return nullptr;
  return std::make_shared<transport::Bearer>(transport::Bearer::recovery(*shared_->wire->bearer));
}

}  // namespace lane_b::make
