/*
 * Compiles one sub-schema, cut out of the catalog document, into a validator of its own. build()
 * puts ten documents into a resource store under their `$id`, prepares the store, walks down the
 * catalog to the wanted block and compiles a copy of it against the store. validator() does this
 * once over the embedded texts and keeps the result, be it a validator or a failure.
 */
#include "exchange/custom/schema/capability_validator.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_schema/resources.hpp"

namespace exchange::custom::schema::capability_fragment {
namespace {

constexpr std::array<std::string_view, 4> kBase = {"catalog", "structure", "shared", "error"};
constexpr std::array<std::string_view, 6> kRisk = {
    "maker_risk_policy",          "maker_risk_utilization",  "maker_risk_settings",
    "maker_risk_settings_update", "maker_risk_settings_ack", "maker_risk_capability"};

}  // namespace

util::Result<util::json_schema::Validator> build(const DocumentSource& source) {
  util::json_schema::ResourceStore store;
  std::shared_ptr<const nlohmann::json> catalog;
  for (const std::string_view name : kBase) {
    // These four are fixed texts of the program; a fault in them still only fails the build.
    auto document = parse_document(source, name);
    if (!document || !document_id(*document)) return util::fail("Invalid registry");
    // Copied because document_id points into the document, which the next line moves from.
    const std::string uri = *document_id(*document);
    auto shared = std::make_shared<const nlohmann::json>(std::move(*document));
    if (!store.add(uri, shared)) return util::fail("Invalid registry");
    if (name == "catalog") catalog = std::move(shared);
  }
  for (const std::string_view name : kRisk) {
    auto document = parse_document(source, name);
    if (!document) return util::fail("Invalid bundled risk schema");
    const std::string* id = document_id(*document);
    if (!id) return util::fail("Invalid bundled risk id");
    const std::string uri = *id;
    if (!store.add(uri, std::make_shared<const nlohmann::json>(std::move(*document)))) {
      return util::fail("Invalid registry");
    }
  }
  if (!store.prepare()) return util::fail("Invalid registry");

  const nlohmann::json* block = catalog.get();
  // `properties` comes twice because a schema describes the members of each object one level down.
  // The `contains` test must come before the index: on a const json, operator[] with a missing key
  // is undefined behaviour.
  for (const char* member : {"properties", "capabilities", "properties", "custom_rfqs"}) {
    if (!block->is_object() || !block->contains(member)) return util::fail("Invalid capability schema");
    block = &(*block)[member];
  }
  if (!block->is_object()) return util::fail("Invalid capability schema");
  nlohmann::json fragment = *block;
  // JSON Schema resolves a relative `$ref` against the enclosing `$id`. With the documents' own
  // base, a reference to "shared.json" inside the copy still means kSchemaBase + "shared.json".
  fragment["$id"] = std::string(kSchemaBase) + "capability-fragment.json";

  util::json_schema::Compiler compiler(store);
  auto compiled = compiler.compile(fragment);
  if (!compiled) return util::fail("Invalid capability schema");
  return std::move(*compiled);
}

const util::Result<util::json_schema::Validator>& validator() {
  static const util::Result<util::json_schema::Validator> cell = build(embedded_documents());
  return cell;
}

}  // namespace exchange::custom::schema::capability_fragment
