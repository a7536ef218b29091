#pragma once

// The store of schema resources that references resolve against: documents keyed by their
// absolute `$id`, and the subschemas inside them that carry an `$id` of their own. Nothing is ever
// fetched or read from disk; a reference to a resource the store does not hold is unresolved.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util::json_schema {

// Resolves a URI reference against an absolute base URI (RFC 3986, section 5.2).
std::string resolve_uri(std::string_view base, std::string_view reference);

// True for a URI with a scheme.
bool is_absolute_uri(std::string_view uri);

// The base URI in force inside a schema: the outer base with the schema's own `$id` applied.
std::string base_inside(const nlohmann::json& schema, const std::string& outer_base);

// A schema found by URI, with the base URI in force inside it (its own `$id` applied).
struct Location {
  const nlohmann::json* schema = nullptr;
  std::string base;
};

// Finds the schema that a fragment names inside a resource whose base URI (its own `$id` applied)
// is `resource_uri`: the whole
// resource for an empty fragment, else the target of a JSON pointer ("/$defs/usd"),
// percent-decoded. Plain-name fragments are not supported.
std::optional<Location> locate_in(const nlohmann::json& resource, const std::string& resource_uri,
                                  std::string_view fragment);

// Calls `visit` for every subschema of `schema` (itself included), with the base URI in force
// inside it (its own `$id` applied). Values of keywords that hold data (`const`, `enum`, `default`,
// annotations) are not entered. Returns false when the nesting exceeds `max_depth`.
using SchemaVisitor = std::function<bool(const nlohmann::json& schema, const std::string& base)>;
// How deep schemas may nest inside one document, for both the store and the compiler.
inline constexpr int kMaxSchemaNesting = 512;


bool visit_schemas(const nlohmann::json& schema, const std::string& base, int max_depth,
                   const SchemaVisitor& visit);

class ResourceStore {
 public:
  // Adds a document under its absolute URI (an empty trailing fragment is dropped), and also under
  // its root `$id` where that names another URI (resolved against the first; references inside the
  // document resolve against it). Refuses a relative URI, a non-empty fragment, a second document
  // under the same URI, and additions after `prepare`.
  util::Status add(std::string_view uri, std::shared_ptr<const nlohmann::json> document);

  // Indexes the subschemas that carry their own `$id` and checks that every `$ref` of every
  // document resolves within the store. The failure names the first reference that does not.
  util::Status prepare();

  // The schema that an absolute URI names.
  std::optional<Location> locate(std::string_view uri) const;


 private:
  std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::json>>> documents_;
  std::map<std::string, Location, std::less<>> resources_;  // by URI; `base` is the resource's own
  bool prepared_ = false;
};

}  // namespace util::json_schema
