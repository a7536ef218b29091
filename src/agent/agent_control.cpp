#include "agent/agent_control.hpp"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

// The models and efforts offered for one agent program; "default" passes no flag.
nlohmann::json options(std::string_view kind) {
  if (kind == "claude") {
    return {{"kind", "claude"},
            {"models", {"default", "sonnet", "opus", "haiku"}},
            {"efforts", {"default", "low", "medium", "high", "max"}}};
  }
  return {{"kind", "codex"},
          {"models", {"default", "gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-sol"}},
          {"efforts", {"default", "low", "medium", "high", "xhigh"}}};
}

// Whether additional accounts can be added, per kind. With no detected Codex program the audited
// version is not there either.
nlohmann::json account_capabilities() {
  return nlohmann::json::array(
      {{{"kind", "claude"},
        {"canAdd", false},
        {"reason",
         "Additional Claude accounts are unavailable: credential isolation for this installed CLI "
         "has not been verified."},
        {"maxAccounts", 5}},
       {{"kind", "codex"},
        {"canAdd", false},
        {"reason",
         "Additional accounts require the audited Codex CLI 0.164.0. The default CLI login is "
         "unchanged."},
        {"maxAccounts", 5}}});
}

}  // namespace

std::shared_ptr<AgentControl> AgentControl::create() {
  return std::shared_ptr<AgentControl>(new AgentControl());
}

template <typename F>
void AgentControl::change(F&& modify) {
  const std::lock_guard lock(change_mutex_);
  Settings next = *settings_.borrow();
  modify(next);
  ++next.generation;
  settings_.send(std::move(next));
}

std::uint64_t AgentControl::setup_generation() const {
  const std::lock_guard lock(mutex_);
  return setup_generation_;
}

bool AgentControl::notice_accepted() const {
  const std::lock_guard lock(mutex_);
  return notice_accepted_;
}

void AgentControl::set_notice_accepted(bool accepted) {
  const std::lock_guard lock(mutex_);
  notice_accepted_ = accepted;
}

void AgentControl::pause() {
  lifecycle_.latch();
  {
    const std::lock_guard lock(mutex_);
    ++setup_generation_;
  }
  change([](Settings& settings) { settings.paused = true; });
}

void AgentControl::set_enabled(bool enabled) {
  const std::lock_guard lock(change_mutex_);
  Settings next = *settings_.borrow();
  if (next.enabled == enabled) return;
  next.enabled = enabled;
  ++next.generation;
  settings_.send(std::move(next));
}

void AgentControl::invalidate_strategy_run() {
  change([](Settings&) {});
}

nlohmann::json AgentControl::snapshot() const {
  const auto settings = settings_.borrow();
  nlohmann::json out;
  out["configuredAgent"] = nullptr;
  out["reconnectAgent"] = nullptr;
  out["configuration"] = {{"agents", nlohmann::json::array()}, {"defaultAgent", nullptr}};
  out["agentAccounts"] = nlohmann::json::array();
  out["accountCapabilities"] = account_capabilities();
  out["accountError"] = nullptr;
  out["agentOptions"] = nlohmann::json::array({options("claude"), options("codex")});
  out["configurationError"] = nullptr;
  out["rfqPool"] = nullptr;   // no pricing pool in this build
  out["workflow"] = nullptr;  // no agent workflow in this build
  out["runs"] = nlohmann::json::array();
  out["clis"] = nlohmann::json::array();
  out["cliCertification"] = nlohmann::json::array();
  out["setup"] = nullptr;
  out["selected"] = nullptr;
  out["running"] = false;
  out["testing"] = settings->testing;
  out["paused"] = settings->paused;
  out["needsAttention"] = nullptr;
  out["backingOff"] = false;
  out["nextRunMinutes"] = nullptr;
  out["lastResult"] = nullptr;
  out["debugOutput"] = "";
  return out;
}

}  // namespace agent
