
/*
 * Serves the tool calls of a Take compile run and builds the descriptors that announce them. The
 * stage tool's input schema comes from an embedded document whose references are inlined
 * recursively, and the same schema is compiled once into the validator that later checks drafts,
 * so what is announced and what is enforced agree. A call passes the name, run kind, compile and
 * token checks before it reaches a read or the draft path. Reads reshape an exchange snapshot,
 * while a draft is validated, decoded, staged in the compile context and returned as a candidate.
 */
#include "mcp/take/tools.hpp"

#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/custom/schema/embedded.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/compile/context.hpp"
#include "lane_b/compile/stage.hpp"
#include "lane_b/compile/validator.hpp"
#include "mcp/context.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"
#include "util/json_schema/validator.hpp"


namespace mcp::take {

namespace {

using nlohmann::json;

// Depth grows by one for each object member, array element and followed reference, so a value at
// depth 32 is still expanded and one at 33 fails. This is also what stops a definition that refers
// to itself.
constexpr int kMaxDepth = 32;
constexpr std::array<std::string_view, 3> kDocuments = {"shared.json", "catalog.json",
                                                        "structure.json"};

json empty_object_schema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

// An embedded document parsed afresh, by its file name.
std::optional<json> document(std::string_view file) {
  // Cuts the five characters of ".json", so "shared.json" is looked up as "shared". The name must
  // carry that ending; callers pass names from kDocuments.
  const auto text = exchange::custom::schema::embedded::text(file.substr(0, file.size() - 5));
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, which is turned
  // into an empty result.
  auto parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The value a JSON pointer names: "" the whole document, "/a/0/b~1c" by segments; null when it
// names nothing.
const json* point(const json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const json* at = &root;
  std::size_t start = 1;
  for (;;) {
    const auto end = pointer.find('/', start);
    const auto raw = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                        : end - start);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Escapes are decoded in one pass from left to right, so "~01" becomes "~1" and is not
      // decoded again into "/". A "~" before any other character is kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        segment += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        segment += raw[i];
      }
    }
    if (at->is_object()) {
      const auto found = at->find(segment);
      if (found == at->end()) return nullptr;
      at = &*found;
    } else if (at->is_array()) {
      // Nine digits at most keep std::stoul from overflowing, and the digit check keeps it from
      // throwing. "0" and "12" are indexes; "01", "-" and an empty segment name nothing.
      if (segment.empty() || segment.size() > 9 ||
          segment.find_first_not_of("0123456789") != std::string::npos ||
          (segment.size() > 1 && segment.front() == '0'))
        return nullptr;
      const auto index = std::stoul(segment);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    start = end + 1;
  }
}

// The embedded documents one expansion reads, each parsed from its text the first time the
// expansion needs it and never changed, so every pointer resolves against the document as written.
class Documents {
 public:
  const json* find(std::string_view file) {
    auto found = parsed_.find(file);
    // A document that cannot be read is stored as an empty optional, so it is not tried again
    // during this expansion. Map nodes do not move on insertion, so a pointer returned earlier
    // stays valid while a nested reference loads another document.
    if (found == parsed_.end()) found = parsed_.emplace(std::string(file), document(file)).first;
    return found->second ? &*found->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<json>, std::less<>> parsed_;
};

// Declared ahead because the public expand calls it before its definition below.
util::Result<json> expand_in(const json& value, std::string_view document_name, int depth,
                             Documents& documents);

json tool(std::string_view name, std::string_view description, json schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The arguments of a call: the member when present, an empty object otherwise.
const json& arguments_of(const json* arguments) {
  // Static, so the returned reference stays valid after the function ends, including across the
  // suspensions of the calling coroutine.
  static const json empty = json::object();
  return arguments ? *arguments : empty;
}

json catalog_answer(const exchange::ExchangeSnapshot& snapshot) {
  json assets = json::array();
  for (const auto& asset : *snapshot.take_assets) {
    assets.push_back({{"asset", asset.context.asset},
                      {"source", asset.context.source},
                      {"settlement", asset.context.settlement},
                      {"tick_size", asset.tick_size ? json(*asset.tick_size) : json(nullptr)}});
  }
  return json{{"assets", std::move(assets)},
              {"authority", "Public catalog only; stage_take_draft validates bounds natively."}};
}

// Gives one row per Take asset, in catalog order. The first price and the first feed entry with
// the asset's symbol are used; an asset with no match keeps null there, so the row is still
// listed.
json market_answer(const exchange::ExchangeSnapshot& snapshot) {
  json rows = json::array();
  for (const auto& asset : *snapshot.take_assets) {
    const auto& symbol = asset.context.asset;
    json price = nullptr;
    for (const auto& entry : snapshot.prices) {
      if (entry.symbol == symbol) {
        price = entry.price;
        break;
      }
    }
    json feed = nullptr;
    for (const auto& entry : snapshot.feed_status) {
      if (entry.symbol == symbol) {
        feed = util::json::to_value(entry);
        break;
      }
    }
    rows.push_back({{"asset", symbol}, {"price", std::move(price)}, {"feed_status", std::move(feed)}});
  }
  return rows;
}

// Taking the shared pointer by value puts an owner into the coroutine frame, so the compile
// context outlives the wait even if the caller lets go of it. stage_draft does the same.
boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> validator_snapshot(
    std::shared_ptr<lane_b::compile::Context> compile) {
  co_return co_await compile->validator().snapshot();
}

boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> stage_draft(
    std::shared_ptr<lane_b::compile::Context> compile, lane_b::compile::Stage stage) {
  co_return co_await compile->stage(std::move(stage));
}

}  // namespace

// One document cache serves the whole expansion and is dropped with it; the result is a
// self-contained copy that points into none of the parsed documents.
util::Result<json> expand(const json& value, std::string_view document_name, int depth) {
  Documents documents;
  return expand_in(value, document_name, depth, documents);
}

namespace {

util::Result<json> expand_in(const json& value, std::string_view document_name, int depth,
                             Documents& documents) {
  if (depth > kMaxDepth) return util::fail("Take structure schema recursion");
  if (value.is_object()) {
    const auto ref = value.find("$ref");
    if (ref != value.end() && ref->is_string()) {
      const std::string& reference = ref->get_ref<const std::string&>();
      // Splits the reference at "#": "shared.json#/$defs/size" gives the document "shared.json"
      // and the pointer "/$defs/size". "#/$defs/size" stays in the current document, and a
      // reference without "#" means the whole named document.
      const auto hash = reference.find('#');
      std::string_view name = std::string_view(reference).substr(0, hash);
      const std::string_view pointer =
          hash == std::string::npos ? std::string_view() : std::string_view(reference).substr(hash + 1);
      if (name.empty()) name = document_name;
      if (std::ranges::find(kDocuments, name) == kDocuments.end())
        return util::fail("Unsupported Take structure schema reference");
      const json* target_document = documents.find(name);
      if (!target_document) return util::fail("Invalid Take structure schema");
      const json* target = point(*target_document, pointer);
      if (!target) return util::fail("Missing Take structure schema reference");
      // The target is expanded under the name of its own document, because its local "#/..."
      // references belong there. The members beside "$ref" are expanded further down under the
      // referring document's name.
      auto expanded = expand_in(*target, name, depth + 1, documents);
      if (!expanded) return expanded;
      // A target that is not an object, such as the schema true, cannot take extra members, so the
      // ones beside "$ref" are dropped.
      if (!expanded->is_object()) return expanded;
      // Members beside "$ref" win over the target's: a target with "maxLength" 8 and a sibling
      // "maxLength" 4 expands to 4.
      for (const auto& [key, member] : value.items()) {
        if (key == "$ref") continue;
        auto inner = expand_in(member, document_name, depth + 1, documents);
        if (!inner) return inner;
        (*expanded)[key] = std::move(*inner);
      }
      return expanded;
    }
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      // Definitions are copied to where they are referred to, so the result does not need "$defs".
      // Skipping it also means unused definitions are never expanded and cannot cause a failure
      // here.
      if (key == "$defs" || key == "$id" || key == "$schema") continue;
      auto inner = expand_in(member, document_name, depth + 1, documents);
      if (!inner) return inner;
      out[key] = std::move(*inner);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) {
      auto inner = expand_in(element, document_name, depth + 1, documents);
      if (!inner) return inner;
      out.push_back(std::move(*inner));
    }
    return out;
  }
  return value;
}

}  // namespace

// Parses and expands the structure document again on each call. A failure shows up as an empty
// array, not an error, so callers must check the size before indexing.
json schemas() {
  const auto structure = document("structure.json");
  if (!structure) return json::array();
  auto expanded = expand(*structure, "structure.json", 0);
  if (!expanded) return json::array();
  // "limit_premium_usd" is the one property not required. It is a decimal string, not a number:
  // "0", "12" and "0.5" match the pattern, while "012", ".5" and "-1" do not.
  json stage{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"draft_id", "revision", "structure", "side", "quote_window_s"}},
      {"properties",
       {{"draft_id", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
        {"revision", {{"type", "integer"}, {"minimum", 1}, {"maximum", 9007199254740991ULL}}},
        {"structure", std::move(*expanded)},
        {"side", {{"enum", {"buy", "sell"}}}},
        {"quote_window_s", {{"type", "integer"}, {"minimum", 10}, {"maximum", 600}}},
        {"limit_premium_usd",
         {{"type", "string"}, {"pattern", "^(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?$"}}}}}};
  // The order matters: stage_schema takes the stage tool's schema from index 2.
  return json::array(
      {tool("get_catalog",
            "Read only: listed Take asset/source/settlement/tick contexts. No maker limits or "
            "account data.",
            empty_object_schema()),
       tool("get_market", "Read only: current public prices and feed status for listed Take assets.",
            empty_object_schema()),
       tool("stage_take_draft",
            "Stage ONE defined-risk draft for human review, using native exchange preview "
            "validation. No request, quote, order or acceptance. No echo/computed fields; native "
            "code writes both.",
            std::move(stage))});
}

util::Result<const util::json_schema::Validator*> stage_schema() {
  static std::once_flag once;
  static std::optional<util::json_schema::Validator> validator;
  static std::optional<json> schema;
  // An early return counts as completion, so the validator then stays empty for the rest of the
  // process and later calls get the same refusal. An exception would leave the flag unset, and the
  // next call would try again.
  std::call_once(once, [] {
    const json tools = schemas();
    if (tools.size() < 3 || !tools[2].contains("inputSchema")) return;
    schema = tools[2]["inputSchema"];
    util::json_schema::ResourceStore store;
    if (!store.prepare()) return;
    util::json_schema::Compiler compiler(store);
    auto compiled = compiler.compile(*schema);
    if (compiled) validator.emplace(std::move(*compiled));
  });
  if (!validator) return util::fail(std::string(kSchemaUnavailable));
  return &*validator;
}

boost::asio::awaitable<util::Result<json>> call(std::shared_ptr<Context> context, std::string name,
                                                std::shared_ptr<const util::json::ParsedText> text,
                                                const json* arguments) {
  // 1–2. The tool set and the run kind.
  if (name != "get_catalog" && name != "get_market" && name != "stage_take_draft")
    co_return util::fail(std::string(kOnlyTakeTools));
  if (context->kind != kTakeCompile) co_return util::fail(std::string(kNotTakeScope));
  // 3–4. The compile this run was started for, still current.
  std::shared_ptr<lane_b::compile::Context> compile;
  {
    // The lock covers just the lookup and is released with this block, so it is not held across
    // any co_await below. The shared pointer keeps the compile usable afterwards.
    std::lock_guard lock(context->controller->workflow_mutex());
    auto found = context->controller->workflow().take_compile(context->identifier);
    if (!found) co_return util::fail(std::string(lane_b::compile::kScopeEnded));
    compile = std::move(*found);
  }
  // The compile has its own scope, checked here in addition to the run's, which guards the waits
  // below. A missing, mismatched or ended compile gets the same refusal.
  if (!compile || compile->number() != context->identifier || !compile->scope().is_active())
    co_return util::fail(std::string(lane_b::compile::kScopeEnded));
  // 5. No capability material anywhere in the arguments.
  const json& given = arguments_of(arguments);
  // Serializing the whole value covers object keys as well as strings at any depth. The replace
  // handler keeps invalid UTF-8 from throwing, and a hexadecimal token needs no JSON escapes, so
  // it appears in the dump unchanged.
  if (given.dump(-1, ' ', false, json::error_handler_t::replace).find(context->token) !=
      std::string::npos)
    co_return util::fail(std::string(kKeepCapabilityOut));

  // 6. The reads.
  if (name == "get_catalog" || name == "get_market") {
    // Compares by value: omitted arguments pass as an empty object, but a JSON null, an empty
    // array or any member is refused.
    if (given != json::object()) co_return util::fail(std::string(kEmptyObject));
    auto snapshot = co_await context->scope.while_active(validator_snapshot(compile));
    if (!snapshot) co_return util::fail(snapshot.error());
    co_return name == "get_catalog" ? catalog_answer(*snapshot) : market_answer(*snapshot);
  }

  // 7. The draft, checked against the stage schema and read.
  const auto validator = stage_schema();
  if (!validator) co_return util::fail(validator.error());
  // Ranges, required fields and unknown members are settled by the schema before decoding. A
  // decoding failure gives the same sentence, so the agent sees one kind of refusal for a bad
  // draft.
  if (!(*validator)->is_valid(given)) co_return util::fail(std::string(kInvalidFields));
  // Arguments sent by the agent are decoded together with the text they were parsed from; the
  // fallback empty object belongs to no text and is decoded by itself.
  auto stage = arguments ? util::json::decode<lane_b::compile::Stage>(*text, *arguments)
                         : util::json::decode<lane_b::compile::Stage>(given);
  if (!stage) co_return util::fail(std::string(kInvalidFields));

  // Staged while the run lasts; the compile context keeps the validated candidate for review.
  auto candidate = co_await context->scope.while_active(stage_draft(compile, std::move(*stage)));
  if (!candidate) co_return util::fail(candidate.error());
  json written;
  try {
    written = util::json::to_value(*candidate);
  } catch (...) {
    co_return util::fail(std::string(lane_b::compile::kCouldNotEncode));
  }
  // Raised after encoding has succeeded, so a call that ends in a refusal does not mark the run as
  // having produced something.
  context->outcome->exchange(true);
  // Both flags are constant: staging neither accepts nor submits anything, and the answer tells
  // the agent so.
  co_return json{{"accepted", false}, {"candidate", std::move(written)}, {"submitted", false}};
}

}  // namespace mcp::take
