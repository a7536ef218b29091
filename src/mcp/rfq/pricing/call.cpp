/*
 * Carries one pricing tool call from its name to its answer. After the gates, `call` takes a
 * single frame of facts and hands it to the handlers that need it, so time checks and data within
 * one call agree. Read handlers build JSON from the pricing and that frame; the two proposing
 * handlers decode their arguments into a record and pass it to the sink or handle held by the
 * pricing. Refusals travel back as error values. `call` owns shared pointers to the pricing and
 * the text, which keeps both, and `arguments` inside the text, alive across each suspension.
 */
#include "mcp/rfq/pricing/call.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/rfq/limits/usd.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "mcp/rfq/pricing/catalogue.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"
#include "util/json_schema/validator.hpp"

namespace mcp::rfq::pricing {

namespace {

using agent::rfq::orchestration::Code;
using agent::rfq::orchestration::Error;
using agent::rfq::orchestration::Frame;
using agent::rfq::orchestration::Pricing;
using nlohmann::json;
using Answer = std::expected<json, Error>;

// Missing arguments are validated as JSON null, which the catalogue's object schemas refuse.
const json kNull;

// The input schema compiled on its own: nothing to resolve against.
util::Result<util::json_schema::Validator> compile_schema(const json& schema) {
  util::json_schema::ResourceStore store;
  if (auto prepared = store.prepare(); !prepared) return std::unexpected(prepared.error());
  util::json_schema::Compiler compiler(store);
  return compiler.compile(schema);
}

// Uses the context's own equality, whereas get_recent_closes matches on asset and source only.
bool rfq_context(const Pricing& pricing, const exchange::custom::AssetContext& context) {
  const auto& assets = pricing.offer.contract.structure.assets;
  return std::find(assets.begin(), assets.end(), context) != assets.end();
}

// Missing arguments and a failed decode both give no value, and the handlers answer both with the
// same code. The text is needed beside the value because a parsed object no longer shows repeated
// keys.
template <typename Record>
std::optional<Record> read_record(const util::json::ParsedText& text, const json* arguments) {
  if (!arguments) return std::nullopt;
  auto read = util::json::decode<Record>(text, *arguments);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Answer get_rfq(const Pricing& pricing) {
  return json{{"hard_limits", util::json::to_value(pricing.limits)},
              {"offer", util::json::to_value(pricing.offer)},
              {"revision", pricing.scope.revision()},
              {"submitted", false}};
}

Answer get_market(const Pricing& pricing, const Frame& frame) {
  json prices = json::array();
  // An asset of the RFQ without a fact in the frame gets no entry, so the list can be shorter than
  // the RFQ's assets, or empty, without an error.
  for (const auto& fact : frame.prices) {
    if (!rfq_context(pricing, fact.context)) continue;
    prices.push_back({{"context", util::json::to_value(fact.context)},
                      {"observed_at", fact.observed_at},
                      {"paused", fact.paused},
                      {"price", fact.price}});
  }
  return json{{"as_of", frame.now}, {"prices", std::move(prices)}};
}

Answer get_catalog(const Pricing& pricing, const Frame& frame) {
  json assets = json::array();
  for (const auto& asset : frame.assets) {
    if (!rfq_context(pricing, asset.context)) continue;
    // An unknown tick size is written as null, so the asset itself stays listed.
    assets.push_back({{"context", util::json::to_value(asset.context)},
                      {"tick_size", asset.tick_size ? json(*asset.tick_size) : json(nullptr)}});
  }
  return json{{"assets", std::move(assets)}};
}

Answer price_with_policy(const Pricing& pricing, const Frame& frame) {
  auto candidate = pricing.policy_price(frame);
  // A refusal by the policy keeps its cause inside the error, while a failure to serialise the
  // candidate becomes plain unavailability.
  if (!candidate) return std::unexpected(Error::policy_refusal(candidate.error()));
  try {
    return util::json::to_value(*candidate);
  } catch (const std::exception&) {
    return std::unexpected(Error(Code::unavailable));
  }
}

Answer get_recent_closes(const Pricing& pricing, const Frame& frame,
                         const util::json::ParsedText& text, const json* arguments) {
  const auto closes = read_record<Closes>(text, arguments);
  // These bounds match the input schema's; change both together.
  if (!closes || closes->limit < 1 || closes->limit > 1440) return std::unexpected(Code::capability_denied);
  const auto& assets = pricing.offer.contract.structure.assets;
  // A null `source` accepts any source. The first use asks whether the asset belongs to the RFQ,
  // the second also holds each candle to a source the RFQ names for that asset.
  const auto of_rfq = [&](const std::string& asset, const std::string* source) {
    return std::any_of(assets.begin(), assets.end(), [&](const auto& context) {
      return context.asset == asset && (!source || context.source == *source);
    });
  };
  // A foreign asset is refused, not answered with an empty list that would look like missing
  // history.
  if (!of_rfq(closes->asset, nullptr)) return std::unexpected(Code::capability_denied);
  std::vector<exchange::custom::Candle> kept;
  for (const auto& candle : frame.candles) {
    if (candle.asset == closes->asset && of_rfq(candle.asset, &candle.source)) kept.push_back(candle);
  }
  // Sorting must come before trimming, which drops from the front: with 5 candles and a limit of
  // 3, the 2 oldest go. Candles with equal end times keep their frame order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.end_time < b.end_time; });
  if (kept.size() > closes->limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(closes->limit));
  json candles = json::array();
  for (const auto& candle : kept) candles.push_back(util::json::to_value(candle));
  return json{{"as_of", frame.now}, {"candles", std::move(candles)}};
}

boost::asio::awaitable<Answer> submit_quote(std::shared_ptr<const Pricing> pricing,
                                            const Frame& frame, const util::json::ParsedText& text,
                                            const json* arguments) {
  const auto submit = read_record<Submit>(text, arguments);
  // The schema already pins both values; the decoded record is held to them again before anything
  // is proposed.
  if (!submit || submit->rfq_id != pricing->scope.rfq_id() ||
      submit->revision != pricing->scope.revision())
    co_return std::unexpected(Code::capability_denied);
  // The start is exclusive and the end inclusive: with now at 100 and the window ending at 160,
  // 101 to 160 are accepted.
  if (submit->valid_until <= frame.now || submit->valid_until > pricing->offer.window_ends_at)
    co_return std::unexpected(Code::capability_denied);
  if (submit->bands.size() > 16) co_return std::unexpected(Code::capability_denied);
  // The schema only asks for a string, so this parse decides whether it is an amount.
  const auto premium = agent::rfq::limits::Usd::parse(submit->premium_usd);
  if (!premium) co_return std::unexpected(Code::capability_denied);

  agent::rfq::orchestration::QuoteTerms terms{submit->bands, *premium, submit->valid_until};
  // Validation runs before the sink is looked up, so bad terms report their own error even when no
  // sink is set.
  if (auto valid = co_await pricing->validate_quote(terms); !valid)
    co_return std::unexpected(valid.error());
  const auto sink = pricing->quote_sink;
  if (!sink) co_return std::unexpected(Code::quote_transport_unavailable);
  co_return co_await sink->submit(*pricing, std::move(terms));
}

boost::asio::awaitable<Answer> update_policy(std::shared_ptr<const Pricing> pricing,
                                             const util::json::ParsedText& text,
                                             const json* arguments) {
  auto update = read_record<Update>(text, arguments);
  // The parse serves only as a test; its result is dropped and the original text is handed on.
  if (!update || !agent::rfq::policy::parse(update->json))
    co_return std::unexpected(Code::capability_denied);
  const auto handle = pricing->policy_updates;
  if (!handle) co_return std::unexpected(Code::capability_denied);
  co_return co_await handle->stage_or_recalibrate(*pricing, std::move(update->json));
}

}  // namespace

boost::asio::awaitable<Answer> call(std::shared_ptr<const Pricing> pricing,
                                    agent::rfq::Context context, std::string name,
                                    std::shared_ptr<const util::json::ParsedText> text,
                                    const json* arguments) {
  // 1. An offered tool (the calculation tool has its own road).
  const auto offered = tools(*pricing);
  // The calculation tool is part of the offered list, so it has to be excluded by name.
  if (name == kCalculation || std::find(offered.begin(), offered.end(), name) == offered.end())
    co_return std::unexpected(Code::capability_denied);
  // 2. The job's own RFQ.
  if (context.rfq_id() != pricing->scope.rfq_id() || context.revision() != pricing->scope.revision())
    co_return std::unexpected(Code::invalid_scope);
  // 3. The tool's input schema, compiled for this call.
  const auto catalogue = schemas(*pricing);
  // `entry` points into `catalogue`, which must therefore stay a named local while the entry is
  // used.
  const auto* entry = descriptor(catalogue, name);
  if (!entry || !entry->contains("inputSchema")) co_return std::unexpected(Code::unavailable);
  const auto validator = compile_schema(entry->at("inputSchema"));
  if (!validator) co_return std::unexpected(Code::unavailable);
  if (!validator->is_valid(arguments ? *arguments : kNull))
    co_return std::unexpected(Code::capability_denied);
  // 4. Fresh facts for every call.
  const auto frame = co_await pricing->fresh();
  // The read comes after the cheaper checks, so a call they refuse never triggers it. A failed
  // read stops every tool, even those that do not use the frame.
  if (!frame) co_return std::unexpected(frame.error());

  // 5. The tool.
  const bool empty_object = arguments && *arguments == json::object();
  if (name == "get_rfq" || name == "get_market" || name == "get_catalog" ||
      name == "price_with_policy") {
    if (!empty_object) co_return std::unexpected(Code::capability_denied);
    if (name == "get_rfq") co_return get_rfq(*pricing);
    if (name == "get_market") co_return get_market(*pricing, *frame);
    if (name == "get_catalog") co_return get_catalog(*pricing, *frame);
    co_return price_with_policy(*pricing, *frame);
  }
  if (name == "get_recent_closes") co_return get_recent_closes(*pricing, *frame, *text, arguments);
  if (name == "submit_quote") co_return co_await submit_quote(pricing, *frame, *text, arguments);
  // The name check leaves only the policy update to reach this point; a newly offered tool needs
  // its own branch above.
  co_return co_await update_policy(pricing, *text, arguments);
}

}  // namespace mcp::rfq::pricing
