/*
 * Holds the model and effort lists for both agent kinds and checks a chosen agent against them.
 * `options` picks the lists for a kind, `validate` tests the account id and both choices, and
 * `flags` turns a valid selection into program arguments. Apart from constant tables and a cached
 * JSON record, nothing is kept between calls.
 */
#include "agent/configuration/selection.hpp"

#include <algorithm>
#include <array>

#include "util/json/json.hpp"

namespace agent::configuration {
namespace {

// "default" has to stay in each of these lists: a fresh `Selection` carries it for model and
// effort, and `validate` would refuse it otherwise.
constexpr std::array<std::string_view, 4> kCodexModels = {"default", "gpt-6.2-sol", "gpt-6.2-astra",
                                                          "gpt-6.1-sol"};
constexpr std::array<std::string_view, 5> kCodexEfforts = {"default", "low", "medium", "high",
                                                           "xhigh"};
constexpr std::array<std::string_view, 4> kClaudeModels = {"default", "sonnet", "opus", "haiku"};
constexpr std::array<std::string_view, 5> kClaudeEfforts = {"default", "low", "medium", "high",
                                                            "max"};

bool listed(std::span<const std::string_view> list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

bool is_account_id(std::string_view id) {
  return id == kDefaultAccount ||
         (id.size() == 32 && std::ranges::all_of(id, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }));
}

Selection Selection::cli_default(detection::CliKind kind) {
  Selection out;
  out.kind = kind;
  return out;
}

const util::json::Record<Selection>& json_record(util::json::Tag<Selection>) {
  static const auto record =
      util::json::Record<Selection>("Selection")
          .optional("accountId", &Selection::account_id, util::json::Absent::omit)
          .required("kind", &Selection::kind)
          .required("model", &Selection::model)
          .required("effort", &Selection::effort);
  return record;
}

Options options(detection::CliKind kind) {
  // The returned spans point into constants with static storage, so an `Options` stays usable
  // after this call ends.
  if (kind == detection::CliKind::codex) return {kind, kCodexModels, kCodexEfforts};
  return {kind, kClaudeModels, kClaudeEfforts};
}

util::Status Selection::validate() const {
  if (account_id && !is_account_id(*account_id)) return util::fail("Unknown agent account");
  const auto offered = options(kind);
  if (!listed(offered.models, model) || !listed(offered.efforts, effort))
    return util::fail("Choose a listed model and effort for this agent");
  return {};
}

util::Result<std::vector<std::string>> Selection::flags() const {
  if (auto valid = validate(); !valid) return util::fail(valid.error());
  std::vector<std::string> out;
  const bool codex = kind == detection::CliKind::codex;
  if (model != "default") {
    out.push_back(codex ? "-m" : "--model");
    out.push_back(model);
  }
  if (effort != "default") {
    out.push_back(codex ? "-c" : "--effort");
    // The quotes belong to the argument itself: effort "high" gives the two elements `-c` and
    // `model_reasoning_effort="high"`. `validate` has already limited effort to listed words, so
    // it cannot contain a quote.
    out.push_back(codex ? "model_reasoning_effort=\"" + effort + "\"" : effort);
  }
  return out;
}

}  // namespace agent::configuration
