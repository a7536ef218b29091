// The context an agent run is given: what it may work with, the chat so far and, for an apply
// run, the plan the user approved.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/turns.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"
#include "util/json/json.hpp"

namespace agent::workflow {

// Gathers the run's context from the saved state, the resolved limits and the turns held here.
// Describe and set-up runs get null instead of an object.
nlohmann::json Turns::prompt_context(const AccountWorkflow& account, RunIntent intent) const {
  if (intent.kind == Intent::take_describe || intent.kind == Intent::make_setup) return nullptr;
  const Saved& saved = account.saved();

  // A live run belongs to the active chat; other kinds find theirs through the turn with the
  // intent's id. If that turn is gone, the chat stays empty, giving a null id and no recent turns.
  std::optional<std::uint64_t> chat;
  if (intent.kind == Intent::live) {
    chat = saved.active_conversation_id;
  } else if (const auto turn = std::ranges::find(turns_, intent.id, &ChatTurn::id);
             turn != turns_.end()) {
    chat = turn->conversation_id;
  }

  const HardLimits limits = account.resolved_limits();
  const maker_risk::quote_profile::QuoteProfile constraints =
      saved.maker_risk.quote_profile.value_or(maker_risk::quote_profile::QuoteProfile{});

  auto recent = nlohmann::json::array();
  if (chat) {
    std::vector<const ChatTurn*> newest;
    // Walking backwards finds the newest turns of this chat, and the second loop restores their
    // order. If the cap were 2 and the chat had turns 3, 5 and 8, this would collect 8 and 5, then
    // write 5 and 8.
    for (auto turn = turns_.rbegin(); turn != turns_.rend() && newest.size() < kTurnsPerChat; ++turn) {
      if (turn->conversation_id == *chat) newest.push_back(&*turn);
    }
    for (auto turn = newest.rbegin(); turn != newest.rend(); ++turn) {
      recent.push_back({{"plan", (*turn)->plan}, {"user", (*turn)->user}});
    }
  }

  nlohmann::json approved_preview = nullptr;
  // Stays null when no approved preview is found for the id.
  if (intent.kind == Intent::apply) {
    if (auto preview = approved(intent.id)) approved_preview = preview->full_proposal();
  }

  return {
      {"approved_preview", std::move(approved_preview)},
      {"catalog_rule", kCatalogRule},
      {"conversation_id", chat ? nlohmann::json(*chat) : nlohmann::json(nullptr)},
      {"hard_limits", util::json::to_value(limits)},
      {"listed_assets", account.catalog().value_or(std::vector<std::string>{})},
      {"mandate", saved.mandate ? util::json::to_value(*saved.mandate) : nlohmann::json(nullptr)},
      {"recent_chat_turns", std::move(recent)},
      {"risk_profile", constraints.prompt(saved.maker_risk, limits.allowed_assets, saved.revision)},
      {"withdrawal_rule", kWithdrawalRule},
      {"withdrawn_by_you", saved.withdrawn_by_you},
  };
}

}  // namespace agent::workflow
