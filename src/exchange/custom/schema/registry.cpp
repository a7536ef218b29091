/*
 * Turns JSON Schema texts into compiled validators that are looked up by name. Registry::build
 * parses the registered documents into a resource store, prepares it, adds two envelopes cut down
 * to part of their `oneOf` branches, and compiles the lot; the first failure ends the build with
 * its sentence. Validators runs that build under a call_once, so lookups work on a finished map. A
 * check goes from validators() through Validators::validate to Registry::validate.
 */
#include "exchange/custom/schema/registry.hpp"

#include <array>
#include <memory>
#include <utility>

#include "exchange/custom/schema/embedded.hpp"
#include "util/json_schema/resources.hpp"

namespace exchange::custom::schema {
namespace {

// The size must agree with the list: with fewer names the array would be padded with empty ones,
// and the build would ask its source for a document named "". The order decides which of several
// faults is reported first.
constexpr std::array<std::string_view, 53> kRegistered = {
    "shared",
    "error",
    "structure",
    "catalog",
    "custom_rfq",
    "custom_rfq_intent",
    "custom_rfq_preview",
    "custom_rfq_accept",
    "custom_rfq_cancel",
    "get_custom_rfq",
    "custom_rfqs_request",
    "custom_rfq_status",
    "custom_rfqs_page",
    "custom_rfq_offer",
    "custom_rfq_closed",
    "custom_quote",
    "custom_quote_submit",
    "custom_quote_update",
    "custom_quote_withdraw",
    "custom_quote_mutation",
    "custom_quote_outcome",
    "custom_ack",
    "custom_maker_settings",
    "custom_maker_settings_update",
    "custom_maker_settings_ack",
    "custom_maker_quote",
    "custom_maker_quotes_page",
    "custom_maker_rfq",
    "custom_quotes_withdraw_all",
    "custom_quotes_withdraw_all_ack",
    "custom_subscription",
    "custom_subscription_state",
    "custom_subscriptions_page",
    "custom_subscription_mutation",
    "custom_risk",
    "maker_risk_policy",
    "maker_risk_utilization",
    "maker_risk_settings",
    "maker_risk_settings_update",
    "maker_risk_settings_ack",
    "maker_risk_capability",
    "custom_fill",
    "custom_settlement",
    "custom_position",
    "custom_trade_print",
    "custom_trades_page",
    "history_event",
    "history_page",
    "positions_page",
    "fill",
    "settlement",
    "position",
    "get_account",
};

// The envelope branch of a custom-market kind: its `type` property is a const text "custom_…".
bool is_custom_branch(const nlohmann::json& branch) {
  if (!branch.is_object()) return false;
  const auto properties = branch.find("properties");
  if (properties == branch.end() || !properties->is_object()) return false;
  const auto type = properties->find("type");
  if (type == properties->end() || !type->is_object()) return false;
  const auto kind = type->find("const");
  if (kind == type->end() || !kind->is_string()) return false;
  const std::string& text = kind->get_ref<const std::string&>();
  // The prefix is 7 characters long: "custom_rfq_offer" passes, "fill" does not.
  return text.size() >= 7 && text.starts_with("custom_");
}

bool refers_to_envelope(const nlohmann::json& branch) {
  if (!branch.is_object()) return false;
  const auto ref = branch.find("$ref");
  // Only a reference to the whole document counts; one with a fragment, such as
  // "ws_envelope.json#/x", is not equal and gives false.
  return ref != branch.end() && ref->is_string() && ref->get_ref<const std::string&>() == "ws_envelope.json";
}

// The document with its top-level `oneOf` list cut down to the branches `keep` accepts, or nothing
// when it has no such list.
std::optional<nlohmann::json> with_branches(nlohmann::json document, bool (*keep)(const nlohmann::json&),
                                            bool keep_when) {
  if (!document.is_object()) return std::nullopt;
  const auto one_of = document.find("oneOf");
  if (one_of == document.end() || !one_of->is_array()) return std::nullopt;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& branch : *one_of) {
    // `keep_when` turns the test round: with true the branches that `keep` accepts stay, with
    // false they are dropped. For [A, reference to ws_envelope.json, B], refers_to_envelope with
    // false leaves [A, B]. The order is kept, and a list that ends up empty is still a result, not
    // a failure.
    if (keep(branch) == keep_when) kept.push_back(std::move(branch));
  }
  *one_of = std::move(kept);
  return document;
}

}  // namespace

std::optional<nlohmann::json> parse_document(const DocumentSource& source, std::string_view name) {
  const auto text = source(name);
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value instead of a throw. The JSON text
  // `null` is not discarded, so it passes here and is refused later for having no `$id`.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const std::string* document_id(const nlohmann::json& document) {
  if (!document.is_object()) return nullptr;
  const auto id = document.find("$id");
  // The pointer refers to text inside `document`, so a caller must copy the text before moving or
  // changing the document.
  return id != document.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

std::span<const std::string_view> registered_names() { return kRegistered; }

DocumentSource embedded_documents() {
  return [](std::string_view name) { return embedded::text(name); };
}

nlohmann::json intent_response_schema(nlohmann::json document) {
  if (!document.is_object()) return document;
  const auto id = document.find("$id");
  if (id == document.end() || !id->is_string() ||
      id->get_ref<const std::string&>() != std::string(kSchemaBase) + "custom_rfq_intent.json") {
    return document;
  }
  const auto defs = document.find("$defs");
  if (defs == document.end() || !defs->is_object()) return document;
  const auto request = defs->find("request");
  // The definition is removed only when the reference is its sole member. A `request` with a
  // `$ref` and a "description" has size 2, so the document comes back as it was.
  if (request == defs->end() || !request->is_object() || request->size() != 1) return document;
  const auto ref = request->find("$ref");
  if (ref == request->end() || !ref->is_string() || ref->get_ref<const std::string&>() != "intent_request.json") {
    return document;
  }
  defs->erase(request);
  return document;
}

util::Result<Registry> Registry::build(const DocumentSource& source) {
  util::json_schema::ResourceStore store;
  std::map<std::string, std::shared_ptr<const nlohmann::json>, std::less<>> documents;
  for (const std::string_view name : kRegistered) {
    auto document = parse_document(source, name);
    if (!document) return util::fail("Invalid bundled schema");
    // Done before the document goes into the store, because from then on it is shared as const.
    if (name == "custom_rfq_intent") document = intent_response_schema(std::move(*document));
    const std::string* id = document_id(*document);
    if (id == nullptr) return util::fail("Invalid schema id");
    const std::string uri = *id;
    auto shared = std::make_shared<const nlohmann::json>(std::move(*document));
    if (!store.add(uri, shared)) return util::fail("Invalid bundled registry");
    documents.emplace(std::string(name), std::move(shared));
  }
  if (!store.prepare()) return util::fail("Unresolved bundled schema");

  // The envelopes go into `documents` but not into the store: they are compiled against the stored
  // documents without being resources there themselves.
  auto envelope = parse_document(source, "ws_envelope");
  if (!envelope) return util::fail("Invalid envelope schema");
  auto custom_envelope = with_branches(std::move(*envelope), is_custom_branch, true);
  if (!custom_envelope) return util::fail("Invalid envelope branches");
  documents.emplace("custom_envelope", std::make_shared<const nlohmann::json>(std::move(*custom_envelope)));

  auto maker = parse_document(source, "ws_maker_envelope");
  if (!maker) return util::fail("Invalid maker envelope schema");
  // The branch that pulls in the whole ws_envelope.json is dropped here, so the maker envelope
  // keeps only the branches it lists besides that one.
  auto maker_envelope = with_branches(std::move(*maker), refers_to_envelope, false);
  if (!maker_envelope) return util::fail("Invalid maker branches");
  documents.emplace("maker_envelope", std::make_shared<const nlohmann::json>(std::move(*maker_envelope)));

  Registry registry;
  util::json_schema::Compiler compiler(store);
  // Covers 55 documents, the 53 registered ones and the two envelopes. A failure at one of them
  // discards the validators compiled so far, so no partly filled registry is returned.
  for (const auto& [name, document] : documents) {  // ascending byte order of the names
    auto validator = compiler.compile(*document);
    if (!validator) return util::fail("Invalid bundled validator");
    registry.validators_.emplace(name, std::move(*validator));
  }
  return registry;
}

const util::json_schema::Validator* Registry::find(std::string_view name) const {
  // std::less<> lets the map compare a string_view with its keys without building a std::string.
  // The pointer returned refers into the map, so it must not outlive the registry.
  const auto it = validators_.find(name);
  return it == validators_.end() ? nullptr : &it->second;
}

util::Status Registry::validate(std::string_view name, const nlohmann::json& value) const {
  const util::json_schema::Validator* validator = find(name);
  if (validator == nullptr) return util::fail("Unsupported custom schema");
  if (!validator->is_valid(value)) return util::fail("Exchange sent an invalid custom message");
  return {};
}

const util::Result<Registry>& Validators::registry() {
  // A build that returns a failure still counts as done and is stored. If it throws, for example
  // when memory runs out, call_once leaves the flag unset and the next caller tries again.
  std::call_once(once_, [this] { registry_.emplace(Registry::build(source_)); });
  return *registry_;
}

util::Status Validators::validate(std::string_view name, const nlohmann::json& value) {
  const auto& built = registry();
  // A failed build answers before the name is looked up, so even an unknown name then gets the
  // build's sentence.
  if (!built) return util::fail(built.error());
  return built->validate(name, value);
}

Validators& validators() {
  // The language makes this initialisation thread-safe. It only stores the source; the documents
  // are read at the first registry() call.
  static Validators cell(embedded_documents());
  return cell;
}

}  // namespace exchange::custom::schema
