/*
 * Indexes JSON Schema documents by URI and finds the schema that a reference points to. References
 * are resolved against a base URI that changes wherever a schema carries its own `$id`, and a
 * fragment is then followed as a JSON Pointer inside the resource found. Documents go in through
 * `add`; `prepare` then walks them, registers embedded `$id` resources and checks that the `$ref`
 * strings it met resolve, after which `add` refuses more. `locate` reads the same table that `add`
 * and `prepare` fill, and its entries point into documents that the store keeps alive through
 * shared pointers.
 */
#include "util/json_schema/resources.hpp"

#include <array>
#include <cctype>

namespace util::json_schema {
namespace {

// The views point into the parsed string, which must outlive them. The flags tell an absent part
// from an empty one, so that "a?" and "a" stay different when `compose` puts them back together.
struct UriParts {
  std::string_view scheme;
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

// Splits without validating or decoding. A scheme counts only if a letter starts it and a colon
// ends it, so "a/b:c" has none: the slash stops the scan before the colon.
UriParts parse_uri(std::string_view uri) {
  UriParts parts;
  std::size_t i = 0;
  if (!uri.empty() && std::isalpha(static_cast<unsigned char>(uri[0]))) {
    std::size_t j = 1;
    while (j < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[j])) || uri[j] == '+' ||
                              uri[j] == '-' || uri[j] == '.')) {
      ++j;
    }
    if (j < uri.size() && uri[j] == ':') {
      parts.scheme = uri.substr(0, j);
      i = j + 1;
    }
  }
  std::string_view rest = uri.substr(i);
  // The fragment is cut off before the query is looked for, because a '?' after the '#' belongs to
  // the fragment. Both go before the authority, so that a '/' inside them cannot end it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  parts.path = rest;
  return parts;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::string input(path), output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Going up a level also drops the last segment already written. For "/a/b/../c" the output
      // is "/a/b" when "/../c" is reached; the input becomes "/c", the output "/a", and the result
      // is "/a/c". With no segment left to drop the output just stays empty.
      input = input == "/.." ? "/" : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Moves one segment with its leading slash, up to but not including the next slash. Starting
      // the search after a leading slash ensures that at least one character is consumed, so the
      // loop ends.
      const std::size_t start = input[0] == '/' ? 1 : 0;
      const auto next = input.find('/', start);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

std::string compose(std::string_view scheme, bool has_authority, std::string_view authority,
                    std::string_view path, bool has_query, std::string_view query, bool has_fragment,
                    std::string_view fragment) {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    out += authority;
  }
  out += path;
  if (has_query) {
    out += '?';
    out += query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing when a '%' is not followed by two hex digits; "%7E" becomes '~' (7 * 16 + 14 =
// 126).
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Keywords whose value is one subschema, a list of subschemas, or a map of names to subschemas.
constexpr std::array kSchemaKeywords = {
    std::string_view("items"),         std::string_view("contains"),  std::string_view("additionalProperties"),
    std::string_view("propertyNames"), std::string_view("not"),       std::string_view("if"),
    std::string_view("then"),          std::string_view("else"),      std::string_view("unevaluatedItems"),
    std::string_view("unevaluatedProperties")};
constexpr std::array kSchemaListKeywords = {std::string_view("allOf"), std::string_view("anyOf"),
                                            std::string_view("oneOf"), std::string_view("prefixItems")};
constexpr std::array kSchemaMapKeywords = {std::string_view("properties"), std::string_view("patternProperties"),
                                           std::string_view("$defs"), std::string_view("dependentSchemas")};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Calls the visitor on a schema before its subschemas, with the base that already includes the
// schema's own `$id`. False means that the depth limit was passed. A visitor that returns false
// for an object merely keeps the walk out of that object's children; the walk goes on with its
// siblings and still reports true.
bool visit(const nlohmann::json& schema, const std::string& outer_base, int depth, int max_depth,
           const SchemaVisitor& visitor) {
  if (depth > max_depth) return false;
  if (!schema.is_object()) return schema.is_boolean() ? visitor(schema, outer_base) : true;
  const std::string base = base_inside(schema, outer_base);
  if (!visitor(schema, base)) return true;
  // Descends through the listed keywords alone, so data under others, such as `enum` or `const`,
  // is not taken for a schema and a "$ref" member in it is not collected as a reference.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& keyword = it.key();
    const nlohmann::json& value = it.value();
    if (among(kSchemaKeywords, keyword)) {
      if (!visit(value, base, depth + 1, max_depth, visitor)) return false;
    } else if (among(kSchemaListKeywords, keyword) && value.is_array()) {
      for (const auto& item : value) {
        if (!visit(item, base, depth + 1, max_depth, visitor)) return false;
      }
    } else if (among(kSchemaMapKeywords, keyword) && value.is_object()) {
      for (const auto& item : value) {
        if (!visit(item, base, depth + 1, max_depth, visitor)) return false;
      }
    }
  }
  return true;
}


std::string without_fragment(std::string_view uri) {
  const auto hash = uri.find('#');
  return std::string(uri.substr(0, hash));
}

}  // namespace

// Resolves in the manner of RFC 3986, section 5.2: the more leading parts the reference brings
// itself, the fewer are taken from the base. The base's fragment is never carried over.
std::string resolve_uri(std::string_view base, std::string_view reference) {
  const UriParts r = parse_uri(reference);
  if (!r.scheme.empty()) {
    return compose(r.scheme, r.has_authority, r.authority, remove_dot_segments(r.path), r.has_query, r.query,
                   r.has_fragment, r.fragment);
  }
  const UriParts b = parse_uri(base);
  if (r.has_authority) {
    return compose(b.scheme, true, r.authority, remove_dot_segments(r.path), r.has_query, r.query,
                   r.has_fragment, r.fragment);
  }
  // An empty path means the same document: "#/x" keeps the base's path and query and replaces just
  // the fragment, while "?q" replaces the query too.
  if (r.path.empty()) {
    return compose(b.scheme, b.has_authority, b.authority, b.path, r.has_query || b.has_query,
                   r.has_query ? r.query : b.query, r.has_fragment, r.fragment);
  }
  std::string path;
  if (r.path.starts_with('/')) {
    path = remove_dot_segments(r.path);
  } else if (b.has_authority && b.path.empty()) {
    path = remove_dot_segments("/" + std::string(r.path));
  } else {
    // The reference replaces what follows the base's last slash. With base path "/s/root.json" and
    // reference "../d/x.json", the directory is "/s/", the joined path "/s/../d/x.json" and the
    // result "/d/x.json".
    const auto slash = b.path.rfind('/');
    const std::string directory(slash == std::string_view::npos ? std::string_view{} : b.path.substr(0, slash + 1));
    path = remove_dot_segments(directory + std::string(r.path));
  }
  return compose(b.scheme, b.has_authority, b.authority, path, r.has_query, r.query, r.has_fragment, r.fragment);
}

// Absolute here means having a scheme; a fragment is allowed, so `add` tests for one separately.
bool is_absolute_uri(std::string_view uri) { return !parse_uri(uri).scheme.empty(); }

// Gives the base for references within the schema. The result keeps a fragment if the `$id` has
// one, which is why callers that use it as a resource key strip it.
std::string base_inside(const nlohmann::json& schema, const std::string& outer_base) {
  if (!schema.is_object()) return outer_base;
  const auto id = schema.find("$id");
  if (id == schema.end() || !id->is_string()) return outer_base;
  return resolve_uri(outer_base, id->get_ref<const std::string&>());
}

// `resource_uri` must already reflect the resource's own `$id`, since that one is not applied
// again here. An empty fragment means the whole resource, and one that does not start with '/' (a
// plain name) is not found.
std::optional<Location> locate_in(const nlohmann::json& resource, const std::string& resource_uri,
                                  std::string_view fragment) {
  if (fragment.empty()) return Location{&resource, resource_uri};
  if (fragment[0] != '/') return std::nullopt;
  // Decoding comes before splitting, so "%2F" separates tokens just as '/' does; a slash within a
  // member name has to be written "~1".
  const auto pointer = percent_decode(fragment);
  if (!pointer) return std::nullopt;
  const nlohmann::json* node = &resource;
  std::string base = resource_uri;
  std::size_t start = 1;
  while (true) {
    const auto end = pointer->find('/', start);
    std::string token = pointer->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Unescapes "~0" to '~' and "~1" to '/', and refuses any other use of '~'. Stepping past the
    // replaced character keeps "~01" as "~1" instead of decoding it a second time to '/'.
    for (std::size_t at = 0; (at = token.find('~', at)) != std::string::npos; ++at) {
      if (at + 1 >= token.size() || (token[at + 1] != '0' && token[at + 1] != '1')) return std::nullopt;
      token.replace(at, 2, token[at + 1] == '0' ? "~" : "/");
    }
    if (node->is_object()) {
      const auto it = node->find(token);
      if (it == node->end()) return std::nullopt;
      node = &*it;
    } else if (node->is_array()) {
      // Array indexes are plain decimals without leading zeros, so "0" is accepted and "01" is
      // not. The limit of nine digits keeps the index from overflowing as it is built up.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
      std::size_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= node->size()) return std::nullopt;
      node = &(*node)[index];
    } else {
      return std::nullopt;
    }
    // The `$id` of an object on the way changes the base of what lies inside it.
    base = base_inside(*node, base);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Location{node, base};
}

// `base` is the base outside the schema; the root's `$id` is applied during the walk. The root is
// at depth 0, and depth counts nested schemas, not JSON levels.
bool visit_schemas(const nlohmann::json& schema, const std::string& base, int max_depth,
                   const SchemaVisitor& visitor) {
  return visit(schema, base, 0, max_depth, visitor);
}

// Registers the document under the given URI and, if its `$id` resolves to something else, under
// that as well. One trailing '#' is dropped, so "x:/a#" and "x:/a" are the same key.
util::Status ResourceStore::add(std::string_view uri, std::shared_ptr<const nlohmann::json> document) {
  if (prepared_) return util::fail("The schema store is already prepared");
  if (!document) return util::fail("No schema document");
  std::string_view key = uri;
  if (key.ends_with('#')) key.remove_suffix(1);
  if (!is_absolute_uri(key)) return util::fail("The schema id \"" + std::string(uri) + "\" is not absolute");
  if (key.find('#') != std::string_view::npos) {
    return util::fail("The schema id \"" + std::string(uri) + "\" has a fragment");
  }
  const std::string canonical = without_fragment(base_inside(*document, std::string(key)));
  // Both names are checked before either is inserted, so a refused document leaves the table
  // unchanged.
  for (const std::string_view uri_taken : {key, std::string_view(canonical)}) {
    if (resources_.contains(uri_taken)) {
      return util::fail("Two schema documents have the id \"" + std::string(uri_taken) + "\"");
    }
  }
  resources_.emplace(std::string(key), Location{document.get(), canonical});
  if (canonical != key) resources_.emplace(canonical, Location{document.get(), canonical});
  // The pointer is moved last because the entries above still read it. This shared ownership keeps
  // their raw pointers valid.
  documents_.emplace_back(std::string(key), std::move(document));
  return {};
}

util::Status ResourceStore::prepare() {
  // A second walk would meet the embedded ids registered by the first and report them as
  // duplicates.
  if (prepared_) return {};
  std::vector<std::string> references;
  std::string failure;
  for (const auto& [uri, document] : documents_) {
    const bool within_limits = visit_schemas(*document, uri, kMaxSchemaNesting,
                                             [&](const nlohmann::json& schema, const std::string& base) {
      if (!schema.is_object()) return true;
      // The root was registered by `add`, so handling it here would make it clash with itself.
      if (&schema != document.get()) {
        if (const auto id = schema.find("$id"); id != schema.end() && id->is_string()) {
          const std::string embedded = without_fragment(base);
          if (resources_.contains(embedded)) {
            failure = "Two schema resources have the id \"" + embedded + "\"";
            return false;
          }
          resources_.emplace(embedded, Location{&schema, embedded});
        }
      }
      if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
        references.push_back(resolve_uri(base, ref->get_ref<const std::string&>()));
      }
      return true;
    });
    // Checked before the depth result, because a visitor that stops at a duplicate id does not
    // make the walk return false.
    if (!failure.empty()) return util::fail(failure);
    if (!within_limits) return util::fail("The schema \"" + uri + "\" is nested too deeply");
  }
  // References are checked after all documents have been walked, since one may point to a resource
  // in a later document or to an `$id` found further on.
  for (const auto& reference : references) {
    if (!locate(reference)) return util::fail("The reference \"" + reference + "\" does not resolve");
  }
  prepared_ = true;
  return {};
}

// The part before '#' must equal a registered key character for character; no normalizing is done
// here.
std::optional<Location> ResourceStore::locate(std::string_view uri) const {
  const auto hash = uri.find('#');
  const std::string_view resource = uri.substr(0, hash);
  const auto it = resources_.find(resource);
  if (it == resources_.end()) return std::nullopt;
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : uri.substr(hash + 1);
  // Passes the stored base, not the URI asked for, so that a document found under the URI it was
  // added with still resolves its references against its own `$id`.
  return locate_in(*it->second.schema, it->second.base, fragment);
}

}  // namespace util::json_schema
