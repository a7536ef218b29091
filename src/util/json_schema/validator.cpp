/*
 * Turns a JSON Schema document into a graph of nodes and checks JSON values against that graph.
 * Compiler::compile walks the root for unknown keywords and embedded `$id`s, then State::compile
 * builds one node per schema and base URI, following references into the root itself or the
 * ResourceStore. The resulting Validator shares ownership of the arena that holds the nodes, and
 * `check` runs the recursive `eval` over them. A Context travels through that recursion and
 * carries the depth and an abort verdict, so that running out of depth or pattern effort is
 * reported as itself and not as a mismatch.
 */
#include "util/json_schema/validator.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json_schema/instance.hpp"
#include "util/json_schema/pattern.hpp"
#include "util/text/utf8.hpp"

namespace util::json_schema {
namespace detail {

// Type bits; a node without a `type` keyword accepts every type.
enum TypeBit : std::uint8_t {
  kNull = 1 << 0,
  kBoolean = 1 << 1,
  kObject = 1 << 2,
  kArray = 1 << 3,
  kNumber = 1 << 4,
  kString = 1 << 5,
  // Consulted when kNumber is absent: a number then has to pass `is_integer`, whichever way
  // nlohmann stores it.
  kInteger = 1 << 6,
};

// One entry of `properties`. `schema` points into the arena and is not owned here.
struct Property {
  std::string name;
  const Node* schema = nullptr;
  bool quick = false;  // only const, enum or type: checked before anything costlier
};

// One entry of `patternProperties`. The pattern is searched for in the member's name, so it
// matches anywhere in the name unless it is anchored.
struct PatternProperty {
  Pattern pattern;
  const Node* schema = nullptr;
};

// A oneOf whose branches are objects told apart by a constant text member (an envelope's `type`,
// a block's `kind`): the member's name and, per branch, the text that the branch requires of it
// (nothing for a branch without such a constant, which is always tried). For an object value only
// the branches whose text it carries can match; the others need not be evaluated.
struct Discriminator {
  std::string name;
  // Runs parallel to `Node::one_of`: values[i] belongs to branch i, so both must be filled from
  // the same array in the same order.
  std::vector<std::optional<std::string>> values;
};

// One compiled schema. Keywords fill their own fields in any order, and the end of State::compile
// derives the rest (the sort order, `quick_properties`, the has_* flags, `trivial`). A null
// pointer or an empty optional means that the keyword is absent. Node pointers lead into the same
// arena and may form cycles, because a schema can refer to itself.
struct Node {
  bool never = false;    // the false schema
  bool trivial = false;  // nothing to check: the true schema, or annotations only

  // Zero stands for no `type` keyword. A list is the union of its bits: ["string", "null"] gives
  // 32 | 1 = 33.
  std::uint8_t types = 0;
  // The optional tells `const: null`, which holds a JSON null, from a schema without `const`.
  std::optional<nlohmann::json> constant;
  // Kept apart from the list because an empty `enum` is accepted by the compiler and then matches
  // no value; an empty list alone would look like a missing keyword.
  bool has_enum = false;
  std::vector<nlohmann::json> enumeration;
  std::vector<std::string> string_enumeration;  // sorted, when every member is a string
  bool enumeration_all_strings = false;

  std::optional<Number> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

  std::optional<std::uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;

  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
  // Applied by position; `items` takes over from the index after the last of these.
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  // With `contains` alone, one matching item is enough; `minContains: 0` lets an array without a
  // match pass.
  std::uint64_t min_contains = 1;
  std::optional<std::uint64_t> max_contains;

  std::vector<std::string> required;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::vector<Property> properties;  // sorted by name, as nlohmann sorts object keys
  // Indices into `properties`, so they hold only for its sorted order and must be rebuilt if that
  // order changes.
  std::vector<std::size_t> quick_properties;
  std::vector<PatternProperty> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;

  // Applied in addition to the other keywords beside it, not in place of them.
  const Node* ref = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  std::optional<Discriminator> one_of_discriminator;
  const Node* negation = nullptr;
  const Node* condition = nullptr;
  const Node* then_branch = nullptr;
  const Node* else_branch = nullptr;

  // Summaries of the fields above, by the type of value they apply to. `eval_keywords` skips the
  // whole group when its flag is false, so a field left out of its summary would never be checked.
  bool has_number_checks = false;
  bool has_string_checks = false;
  bool has_array_checks = false;
  bool has_object_checks = false;
};

// Owns the nodes. A deque is needed because its emplace_back leaves references to existing
// elements valid: nodes point at one another, and validators already handed out point at their
// roots, while further schemas are still being added.
struct Arena {
  std::deque<Node> nodes;
};

}  // namespace detail

namespace {

using detail::Node;

// How deep validation follows schemas into a value, and how deep equality and hashing go.
constexpr int kMaxDepth = 256;
// How deep a schema document may nest.

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// ---- validation -----------------------------------------------------------------------------------

struct Context {
  // Counts nested `eval` calls, not levels of the value: following a `$ref` or an `allOf` branch
  // costs a step too, even though the value stays the same.
  int depth = 0;
  Verdict abort = Verdict::valid;  // set once, never cleared: nothing may turn it into a success
  // Working space handed to the pattern searches, kept here so that one check can use it again
  // from search to search.
  MatchScratch scratch;

  bool aborted() const { return abort != Verdict::valid; }
};

// Declared ahead because the keyword functions below recurse into it for subschemas.
bool eval(const Node& node, const nlohmann::json& value, Context& cx);

// False can mean a mismatch or an abort. A caller for which one failed child does not settle the
// result (anyOf, oneOf, contains) has to ask `aborted()` before it goes on.
bool eval_child(const Node* node, const nlohmann::json& value, Context& cx) {
  const bool ok = eval(*node, value, cx);
  return ok && !cx.aborted();
}

// Tests the value against a non-zero set of type bits. With only kInteger set, 2.5 fails and 2
// passes; with kNumber set both pass. Values that JSON text has no form for, such as nlohmann's
// binary type, match nothing.
bool type_matches(std::uint8_t types, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return types & detail::kNull;
    case nlohmann::json::value_t::boolean:
      return types & detail::kBoolean;
    case nlohmann::json::value_t::object:
      return types & detail::kObject;
    case nlohmann::json::value_t::array:
      return types & detail::kArray;
    case nlohmann::json::value_t::string:
      return types & detail::kString;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      if (types & detail::kNumber) return true;
      return (types & detail::kInteger) && is_integer(value);
    default:
      return false;
  }
}

// Running out of depth is neither equal nor different, so it is recorded in the context. The false
// returned then has to be told from a real difference through `aborted()` wherever a difference
// would let the check continue.
bool equal_or_abort(const nlohmann::json& a, const nlohmann::json& b, Context& cx) {
  switch (equal(a, b, kMaxDepth)) {
    case Equality::equal:
      return true;
    case Equality::different:
      return false;
    case Equality::too_deep:
      cx.abort = Verdict::too_deep;
      return false;
  }
  return false;
}

// The value must be a number, since the result of Number::of is dereferenced untested;
// `eval_keywords` calls this only for the three number types.
bool eval_number(const Node& n, const nlohmann::json& value) {
  const Number x = *Number::of(value);
  if (x.kind == Number::Kind::floating && !std::isfinite(x.f)) return false;  // only made in memory, never parsed
  if (n.minimum && compare(x, *n.minimum) < 0) return false;
  if (n.maximum && compare(x, *n.maximum) > 0) return false;
  // Here equality fails as well: with a bound of 0, the value 0 compares as 0 and is refused,
  // while `minimum: 0` above lets it through.
  if (n.exclusive_minimum && compare(x, *n.exclusive_minimum) <= 0) return false;
  if (n.exclusive_maximum && compare(x, *n.exclusive_maximum) >= 0) return false;
  if (n.multiple_of && !is_multiple_of(x, *n.multiple_of)) return false;
  return true;
}

// Needs a string value. Lengths are counted in code points, not bytes, and the size tests come
// first because they need no walk over the text.
bool eval_string(const Node& n, const nlohmann::json& value, Context& cx) {
  const std::string& text = value.get_ref<const std::string&>();
  if (n.min_length || n.max_length) {
    // A code point takes one to four bytes: most texts are decided by their size alone.
    if (n.min_length && text.size() < *n.min_length) return false;
    // The division gives a lower bound on the code points. With maxLength 2, a text of 12 bytes
    // has at least 3 and is refused at once; one of 11 bytes gives 2 and has to be counted.
    if (n.max_length && text.size() / 4 > *n.max_length) return false;
    const auto count = util::text::code_point_count(text);
    // A text whose code points cannot be counted fails the schema, though only if a length limit
    // exists and the size tests did not settle it.
    if (!count) return false;
    if (n.min_length && *count < *n.min_length) return false;
    if (n.max_length && *count > *n.max_length) return false;
  }
  if (n.pattern) {
    switch (n.pattern->search(text, cx.scratch)) {
      case Match::found:
        break;
      case Match::not_found:
        return false;
      // Recorded as an abort, not as a mismatch: under a `not`, a plain false would turn into a
      // success.
      case Match::too_complex:
        cx.abort = Verdict::too_complex;
        return false;
    }
  }
  return true;
}

// True when no two items are equal. False also covers an abort, which the caller's own false then
// passes up.
bool unique(const nlohmann::json& array, Context& cx) {
  const std::size_t size = array.size();
  if (size < 2) return true;
  // Up to 16 items are compared pairwise, at most 16 * 15 / 2 = 120 comparisons, without the
  // vector and the hashing used below.
  if (size <= 16) {
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (equal_or_abort(array[i], array[j], cx)) return false;
        if (cx.aborted()) return false;
      }
    }
    return true;
  }
  // Larger arrays: compare only the items whose hashes collide.
  std::vector<std::pair<std::uint64_t, std::size_t>> hashes;
  hashes.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The grouping relies on equal items having equal hashes; whatever `equal` treats as the same,
    // `hash` has to as well, or duplicates would land in different groups and be missed.
    const auto h = hash(array[i], kMaxDepth);
    if (!h) {
      cx.abort = Verdict::too_deep;
      return false;
    }
    hashes.emplace_back(*h, i);
  }
  // Pairs sort by hash first, which puts items with the same hash next to each other; the index
  // leads back to the item.
  std::sort(hashes.begin(), hashes.end());
  // Each round handles one run of equal hashes, [start, end). For the hashes 5, 5, 9 the first run
  // covers positions 0 and 1 and costs one comparison; the second holds the 9 alone and costs
  // none.
  for (std::size_t start = 0; start < size;) {
    std::size_t end = start + 1;
    while (end < size && hashes[end].first == hashes[start].first) ++end;
    for (std::size_t i = start; i < end; ++i) {
      for (std::size_t j = i + 1; j < end; ++j) {
        // A shared hash is only a hint, so the items themselves decide.
        if (equal_or_abort(array[hashes[i].second], array[hashes[j].second], cx)) return false;
        if (cx.aborted()) return false;
      }
    }
    start = end;
  }
  return true;
}

// Checks the sizes first, then the items by position, then `contains`, and uniqueness last, so
// that an array refused earlier never pays for comparing its items with one another.
bool eval_array(const Node& n, const nlohmann::json& value, Context& cx) {
  const std::size_t size = value.size();
  if (n.min_items && size < *n.min_items) return false;
  if (n.max_items && size > *n.max_items) return false;
  // An array shorter than the prefix is acceptable: only the positions it has are checked.
  const std::size_t prefix = std::min(size, n.prefix_items.size());
  for (std::size_t i = 0; i < prefix; ++i) {
    if (!eval_child(n.prefix_items[i], value[i], cx)) return false;
  }
  if (n.items) {
    // Starts after the full prefix, not after the part that was present. With two prefix schemas
    // and five items, it covers the indices 2, 3 and 4; with a single item the loop does not run.
    for (std::size_t i = n.prefix_items.size(); i < size; ++i) {
      if (!eval_child(n.items, value[i], cx)) return false;
    }
  }
  if (n.contains) {
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (eval_child(n.contains, value[i], cx)) {
        ++found;
        // Without an upper limit the count can stop once it is high enough. With one, the rest of
        // the items must be seen, since a later match may exceed it.
        if (!n.max_contains && found >= n.min_contains) break;
        if (n.max_contains && found > *n.max_contains) return false;
      }
      // An item that does not match is normal here, so an abort has to be caught apart from it.
      if (cx.aborted()) return false;
    }
    if (found < n.min_contains) return false;
  }
  if (n.unique_items && !unique(value, cx)) return false;
  return true;
}

// Needs an object value. A member named in `properties` is checked in one of two places, the quick
// loop or the pass over all members, depending on its `quick` flag.
bool eval_object(const Node& n, const nlohmann::json& value, Context& cx) {
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  if (n.min_properties && members.size() < *n.min_properties) return false;
  if (n.max_properties && members.size() > *n.max_properties) return false;
  // Cheap properties first: in a oneOf of objects told apart by a constant (an envelope's type,
  // a block's kind) they turn the wrong branches away before anything else is looked at.
  for (const std::size_t index : n.quick_properties) {
    const auto& property = n.properties[index];
    const auto it = members.find(property.name);
    // A member that is absent passes; demanding its presence is the job of `required`.
    if (it != members.end() && !eval_child(property.schema, it->second, cx)) return false;
  }
  for (const auto& name : n.required) {
    if (members.find(name) == members.end()) return false;
  }
  if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties) {
    // Both the members and the properties are sorted by name: one pass pairs them up.
    auto property = n.properties.begin();
    // With the properties a and c and the members b and c, b moves past a and stops at c, which is
    // greater, so b is unmatched; the next member, c, then finds its property. The position is
    // never moved back, which is right only while both sides share the same byte order of names.
    for (const auto& [key, member] : members) {
      int order = 1;
      while (property != n.properties.end() && (order = property->name.compare(key)) < 0) ++property;
      bool matched = false;
      if (property != n.properties.end() && order == 0) {
        // Set even for a quick property, whose schema has already run: otherwise
        // `additionalProperties` would be applied to a member that the schema names.
        matched = true;
        if (!property->quick && !eval_child(property->schema, member, cx)) return false;
      }
      // Runs for members matched by name too, and does not stop at the first hit: a member must
      // satisfy the schema of each pattern found in its name.
      for (const auto& pattern_property : n.pattern_properties) {
        switch (pattern_property.pattern.search(key, cx.scratch)) {
          case Match::found:
            matched = true;
            if (!eval_child(pattern_property.schema, member, cx)) return false;
            break;
          case Match::not_found:
            break;
          case Match::too_complex:
            cx.abort = Verdict::too_complex;
            return false;
        }
      }
      // Reached by members that neither a property name nor a pattern claimed. With
      // `additionalProperties: false` the node is a `never` node, so the first such member fails
      // the object.
      if (!matched && n.additional_properties && !eval_child(n.additional_properties, member, cx)) return false;
    }
  }
  if (n.property_names) {
    for (const auto& [key, member] : members) {
      // The name is wrapped in a temporary JSON string so that an ordinary schema, with `pattern`
      // or `maxLength` for example, can be applied to it.
      if (!eval_child(n.property_names, nlohmann::json(key), cx)) return false;
    }
  }
  for (const auto& [name, needed] : n.dependent_required) {
    if (members.find(name) == members.end()) continue;
    for (const auto& other : needed) {
      if (members.find(other) == members.end()) return false;
    }
  }
  for (const auto& [name, schema] : n.dependent_schemas) {
    // The member's presence is the trigger, but the schema is applied to the whole object, not to
    // that member.
    if (members.find(name) != members.end() && !eval_child(schema, value, cx)) return false;
  }
  return true;
}

// Applies the keywords of one node, which must all hold. The type, `const` and `enum` go first,
// then the checks for the value's own type, and last the keywords that evaluate further schemas
// against the same value.
bool eval_keywords(const Node& n, const nlohmann::json& value, Context& cx) {
  if (n.types != 0 && !type_matches(n.types, value)) return false;
  if (n.constant) {
    if (n.constant->is_string()) {
      // Text constants are compared directly, which cannot run out of depth as the general
      // comparison can.
      if (!value.is_string() || value.get_ref<const std::string&>() != n.constant->get_ref<const std::string&>()) {
        return false;
      }
    } else if (!equal_or_abort(*n.constant, value, cx)) {
      return false;
    }
  }
  if (n.has_enum) {
    if (n.enumeration_all_strings) {
      if (!value.is_string()) return false;
      // Works only because the compiler sorted this list with the same string ordering.
      if (!std::binary_search(n.string_enumeration.begin(), n.string_enumeration.end(),
                              value.get_ref<const std::string&>())) {
        return false;
      }
    } else {
      bool found = false;
      for (const auto& member : n.enumeration) {
        if (equal_or_abort(member, value, cx)) {
          found = true;
          break;
        }
        // Without this, the search would go on after a comparison that was given up.
        if (cx.aborted()) return false;
      }
      if (!found) return false;
    }
  }
  // Keywords for one type say nothing about the others: `minLength` lets a number through, and
  // only `type` can refuse it.
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      if (n.has_object_checks && !eval_object(n, value, cx)) return false;
      break;
    case nlohmann::json::value_t::array:
      if (n.has_array_checks && !eval_array(n, value, cx)) return false;
      break;
    case nlohmann::json::value_t::string:
      if (n.has_string_checks && !eval_string(n, value, cx)) return false;
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      if (n.has_number_checks && !eval_number(n, value)) return false;
      break;
    default:
      break;
  }
  if (n.ref && !eval_child(n.ref, value, cx)) return false;
  for (const Node* branch : n.all_of) {
    if (!eval_child(branch, value, cx)) return false;
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (const Node* branch : n.any_of) {
      if (eval_child(branch, value, cx)) {
        any = true;
        break;
      }
      if (cx.aborted()) return false;
    }
    if (!any) return false;
  }
  if (!n.one_of.empty()) {
    const std::string* tag = nullptr;
    // Restricted to objects because `required` and `properties` do not constrain other values. A
    // string or an array could satisfy any of the branches, so all of them are then tried.
    const bool dispatch = n.one_of_discriminator && value.is_object();
    if (dispatch) {
      const auto& members = value.get_ref<const nlohmann::json::object_t&>();
      const auto it = members.find(n.one_of_discriminator->name);
      // A missing or non-text member leaves `tag` null, which rules out the branches that require
      // a text.
      if (it != members.end() && it->second.is_string()) tag = &it->second.get_ref<const std::string&>();
    }
    int matches = 0;
    for (std::size_t i = 0; i < n.one_of.size(); ++i) {
      if (dispatch) {
        const auto& wanted = n.one_of_discriminator->values[i];
        // With branches requiring "a", "b" and nothing, a value carrying "b" skips the first and
        // is evaluated against the other two. A skipped branch counts as one that did not match.
        if (wanted && (tag == nullptr || *tag != *wanted)) continue;  // its required constant is not there
      }
      // A second match settles the result, so the remaining branches are not evaluated.
      if (eval_child(n.one_of[i], value, cx) && ++matches > 1) return false;
      if (cx.aborted()) return false;
    }
    if (matches != 1) return false;
  }
  if (n.negation) {
    // The abort has to be looked at beside the result: an aborted inner schema returns false,
    // which negation would otherwise take for success.
    const bool inner = eval(*n.negation, value, cx);
    if (cx.aborted() || inner) return false;
  }
  if (n.condition) {
    const bool holds = eval(*n.condition, value, cx);
    // Must come before the branch is chosen, since an aborted condition also returns false and
    // would select `else`.
    if (cx.aborted()) return false;
    const Node* branch = holds ? n.then_branch : n.else_branch;
    // A missing branch asks for nothing, so the value passes whichever way the condition went.
    if (branch && !eval_child(branch, value, cx)) return false;
  }
  return true;
}

// The single entry into a node. After an abort it refuses everything, which makes the recursion
// unwind quickly.
bool eval(const Node& node, const nlohmann::json& value, Context& cx) {
  if (node.never || cx.aborted()) return false;
  // Answered before the depth test, so a schema that checks nothing neither uses up a step nor
  // fails at the limit.
  if (node.trivial) return true;
  // This also ends a `$ref` cycle that never moves to a smaller value, such as a schema that
  // refers only to itself: it stops after 256 steps with `too_deep`.
  if (cx.depth >= kMaxDepth) {
    cx.abort = Verdict::too_deep;
    return false;
  }
  ++cx.depth;
  const bool ok = eval_keywords(node, value, cx);
  --cx.depth;
  return ok;
}

// ---- compilation ----------------------------------------------------------------------------------

bool is_annotation(std::string_view keyword) {
  // These keywords are accepted without effect. `format` is among them, so a `format` never makes
  // a value invalid, and a `contentSchema` is never compiled.
  static constexpr std::string_view kAnnotations[] = {
      "title",    "description", "default",         "examples",          "deprecated",    "readOnly",
      "writeOnly", "format",     "contentEncoding", "contentMediaType", "contentSchema", "$comment"};
  return std::find(std::begin(kAnnotations), std::end(kAnnotations), keyword) != std::end(kAnnotations);
}

// Every keyword that `compile_keyword` reads, annotations aside.
bool is_supported_keyword(std::string_view keyword) {
  // Has to be kept in step with `compile_keyword`. A keyword handled there but missing here would
  // be refused by Compiler::compile before it is ever compiled.
  static constexpr std::string_view kKeywords[] = {
      "$id",           "$schema",       "$ref",          "$defs",          "type",          "const",
      "enum",          "multipleOf",    "minimum",       "maximum",        "exclusiveMinimum",
      "exclusiveMaximum", "minLength",  "maxLength",     "pattern",        "minItems",      "maxItems",
      "uniqueItems",   "prefixItems",   "items",         "contains",       "minContains",   "maxContains",
      "required",      "minProperties", "maxProperties", "properties",     "patternProperties",
      "additionalProperties", "propertyNames", "dependentRequired", "dependentSchemas", "allOf", "anyOf",
      "oneOf",         "not",           "if",            "then",           "else"};
  return is_annotation(keyword) ||
         std::find(std::begin(kKeywords), std::end(kKeywords), keyword) != std::end(kKeywords);
}

// Keywords that leave a property's subschema cheap enough to check first.
bool is_quick_schema(const nlohmann::json& schema) {
  // {"const": "a", "title": "t"} is quick; {"type": "string", "minLength": 1} is not, because of
  // `minLength`.
  if (!schema.is_object() || schema.empty()) return false;
  bool asserts = false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& keyword = it.key();
    if (keyword == "const" || keyword == "enum" || keyword == "type") {
      asserts = true;
    } else if (!is_annotation(keyword)) {
      return false;
    }
  }
  // A schema of annotations alone is not quick, as checking it early could turn nothing away.
  return asserts;
}

// The text a branch requires of a member: the member is required and its schema is a quick one
// with a text `const`.
std::optional<std::string> required_constant(const nlohmann::json& branch, const std::string& name) {
  if (!branch.is_object()) return std::nullopt;
  const auto required = branch.find("required");
  const auto properties = branch.find("properties");
  if (required == branch.end() || !required->is_array() || properties == branch.end() || !properties->is_object()) {
    return std::nullopt;
  }
  // The member must be required: `properties` alone lets an object without it pass, so skipping
  // the branch for a missing member would change the result.
  if (std::find(required->begin(), required->end(), nlohmann::json(name)) == required->end()) return std::nullopt;
  const auto property = properties->find(name);
  // Quick schemas contain no reference or nested schema, so the constant can be read straight from
  // the JSON.
  if (property == properties->end() || !is_quick_schema(*property)) return std::nullopt;
  const auto constant = property->find("const");
  if (constant == property->end() || !constant->is_string()) return std::nullopt;
  return constant->get<std::string>();
}

// The member that tells most branches of a oneOf apart, when at least two branches name it.
std::optional<detail::Discriminator> discriminator_of(const nlohmann::json& branches) {
  // Counts, per member name, the branches that require a text constant of it. If three branches
  // fix `type` and two fix `kind`, `type` is chosen. On a tie the name that sorts first wins,
  // because max_element returns the first of equal maxima and the map is ordered by name.
  std::map<std::string, int> counts;
  for (const auto& branch : branches) {
    if (!branch.is_object()) continue;
    const auto properties = branch.find("properties");
    if (properties == branch.end() || !properties->is_object()) continue;
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      if (required_constant(branch, it.key())) ++counts[it.key()];
    }
  }
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // With fewer than two such branches there is nothing to tell apart, and the oneOf evaluates all
  // its branches.
  if (best == counts.end() || best->second < 2) return std::nullopt;
  detail::Discriminator d{best->first, {}};
  // One entry per branch, empty ones included, to keep the indices in line with `one_of`.
  for (const auto& branch : branches) d.values.push_back(required_constant(branch, d.name));
  return d;
}

// Reads a size limit from a schema. Nothing is returned for a negative number, a fraction or a
// value that is not a number.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (!is_integer(value)) return std::nullopt;
  const Number n = *Number::of(value);
  switch (n.kind) {
    case Number::Kind::signed_integer:
      if (n.i < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n.i);
    case Number::Kind::unsigned_integer:
      return n.u;
    case Number::Kind::floating:
      if (n.f < 0) return std::nullopt;
      // The literal is 2^64, one more than the largest result. Converting a double that large
      // would be undefined behaviour, so such a limit becomes the maximum instead.
      if (n.f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(n.f);
  }
  return std::nullopt;
}

// Returns the strings in document order, or nothing if the value is not an array, an item is not a
// string or a string occurs twice. An empty array gives an empty list, which `required` accepts
// and `type` refuses.
std::optional<std::vector<std::string>> unique_strings(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  // Duplicates are looked for in a sorted copy, where they stand side by side, so that the result
  // keeps its order.
  std::vector<std::string> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  return out;
}

std::optional<std::uint8_t> type_bit(std::string_view name) {
  if (name == "null") return detail::kNull;
  if (name == "boolean") return detail::kBoolean;
  if (name == "object") return detail::kObject;
  if (name == "array") return detail::kArray;
  if (name == "number") return detail::kNumber;
  if (name == "string") return detail::kString;
  if (name == "integer") return detail::kInteger;
  return std::nullopt;
}

// Escapes a name for use as one step of a JSON pointer, as in the paths of error messages: "a/b~c"
// becomes "a~1b~0c". Going character by character keeps the `~` it writes from being escaped
// again.
std::string escape_token(std::string_view token) {
  std::string out;
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The texts are string literals, so the returned view stays valid for the whole run of the
// program.
std::string_view describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::valid:
      return "";
    case Verdict::invalid:
      return "The value does not satisfy the schema";
    case Verdict::too_deep:
      return "The value is nested too deeply to validate";
    case Verdict::too_complex:
      return "A pattern needed more work to match than its limit allows";
  }
  return "";
}

// The root is a bare pointer into the arena; sharing ownership of the arena is what keeps it valid
// after the compiler is gone.
Validator::Validator(std::shared_ptr<const detail::Arena> arena, const detail::Node* root)
    : arena_(std::move(arena)), root_(root) {}

// Starts from a fresh Context, so an abort in one check leaves no trace in the next. The abort
// verdict takes precedence over the result, which means nothing once the evaluation was cut short.
Verdict Validator::check(const nlohmann::json& value) const {
  Context cx;
  const bool ok = eval(*root_, value, cx);
  if (cx.aborted()) return cx.abort;
  return ok ? Verdict::valid : Verdict::invalid;
}

// What a Compiler keeps between calls: the arena and the nodes already built, which later schemas
// can reuse. `added`, `local` and their contents belong to a single compile.
struct Compiler::State {
  // Held by reference, so the store must outlive the compiler.
  const ResourceStore& store;
  std::shared_ptr<detail::Arena> arena = std::make_shared<detail::Arena>();
  // Keyed by the address of the schema's JSON, not by its content, together with the base URI: the
  // same JSON under another base may resolve its relative references differently and needs a node
  // of its own.
  std::map<std::pair<const nlohmann::json*, std::string>, Node*> compiled;
  std::vector<std::pair<const nlohmann::json*, std::string>> added;  // by the compile under way

  // The root being compiled, and the resources inside it, which references reach first.
  std::map<std::string, Location, std::less<>> local;
  // Numbers the roots without an `$id`, so that each gets a base URI of its own.
  int anonymous_roots = 0;

  explicit State(const ResourceStore& s) : store(s) {}

  // Splits the URI at its `#`: "urn:a#/$defs/b" gives the resource "urn:a" and the fragment
  // "/$defs/b". A resource inside the root shadows one with the same URI in the store. Without a
  // `#`, the whole resource is meant.
  std::optional<Location> locate(const std::string& uri) const {
    const auto hash = uri.find('#');
    const std::string resource = uri.substr(0, hash);
    if (const auto it = local.find(resource); it != local.end()) {
      const std::string fragment = hash == std::string::npos ? std::string() : uri.substr(hash + 1);
      return locate_in(*it->second.schema, it->second.base, fragment);
    }
    return store.locate(uri);
  }

  // `base` is the base URI in force inside the schema (its own `$id` already applied).
  util::Result<const Node*> compile(const nlohmann::json& schema, const std::string& base,
                                    const std::string& where, int depth);
  // Checks the form of one keyword's value and stores the compiled result in `node`. It sees
  // keywords singly, so anything that depends on several of them is left to `compile`.
  util::Status compile_keyword(Node& node, std::string_view keyword, const nlohmann::json& value,
                               const std::string& base, const std::string& where, int depth);
};

util::Result<const Node*> Compiler::State::compile(const nlohmann::json& schema, const std::string& base,
                                                   const std::string& where, int depth) {
  // Following a reference adds to the depth as well, so a long chain of references can reach this
  // limit in a document that is itself shallow.
  if (depth > kMaxSchemaNesting) return util::fail("The schema is nested too deeply at " + where);
  // The node found may still be under construction further up the call stack. Its address is all
  // that a caller stores, and this is what ends the recursion for a schema that refers to itself.
  if (const auto it = compiled.find({&schema, base}); it != compiled.end()) return it->second;
  Node& node = arena->nodes.emplace_back();
  // Registered before any keyword is compiled; registering it afterwards would make a recursive
  // `$ref` build new nodes until the depth limit.
  compiled.emplace(std::pair{&schema, base}, &node);
  added.emplace_back(&schema, base);

  if (schema.is_boolean()) {
    (schema.get<bool>() ? node.trivial : node.never) = true;
    return &node;
  }
  if (!schema.is_object()) return util::fail("A schema must be an object or a boolean at " + where);

  if (const auto id = schema.find("$id"); id != schema.end() && !id->is_string()) {
    return util::fail("$id must be a string at " + where);
  }
  // Tested in every schema object that is compiled, not only at the root. A trailing `#` is
  // dropped first, so both spellings of the draft's URI are accepted.
  if (const auto draft = schema.find("$schema"); draft != schema.end()) {
    if (!draft->is_string()) return util::fail("$schema must be a string at " + where);
    std::string_view name = draft->get_ref<const std::string&>();
    if (name.ends_with('#')) name.remove_suffix(1);
    if (name != kDraft) return util::fail("Only draft 2020-12 is supported, not \"" + std::string(name) + "\"");
  }

  // Stops at the first bad keyword and leaves the node partly filled; Compiler::compile then drops
  // it from the cache.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (auto status = compile_keyword(node, it.key(), it.value(), base, where, depth); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }

  // Properties in the order nlohmann keeps object keys, cheap ones flagged to go first.
  std::sort(node.properties.begin(), node.properties.end(),
            [](const detail::Property& a, const detail::Property& b) { return a.name < b.name; });
  // Must follow the sort, since it records positions in the sorted list.
  for (std::size_t i = 0; i < node.properties.size(); ++i) {
    if (node.properties[i].quick) node.quick_properties.push_back(i);
  }
  if (!node.condition) node.then_branch = node.else_branch = nullptr;  // `then` and `else` need `if`
  // Without `contains`, the two limits go back to their defaults and have no effect.
  if (!node.contains) {
    node.min_contains = 1;
    node.max_contains.reset();
  }
  // These four summaries must name every field that the matching eval_* function tests. A new
  // keyword needs its field added here, or to `trivial` below, before it has any effect.
  node.has_number_checks = node.minimum || node.maximum || node.exclusive_minimum || node.exclusive_maximum ||
                           node.multiple_of;
  node.has_string_checks = node.min_length || node.max_length || node.pattern;
  node.has_array_checks = node.min_items || node.max_items || node.unique_items || !node.prefix_items.empty() ||
                          node.items || node.contains;
  node.has_object_checks = !node.required.empty() || node.min_properties || node.max_properties ||
                           !node.properties.empty() || !node.pattern_properties.empty() ||
                           node.additional_properties || node.property_names || !node.dependent_required.empty() ||
                           !node.dependent_schemas.empty();
  // Worked out last, from the flags just set. Any field that can refuse a value has to appear,
  // because `eval` accepts everything for a trivial node without looking further.
  node.trivial = node.types == 0 && !node.constant && !node.has_enum && !node.has_number_checks &&
                 !node.has_string_checks && !node.has_array_checks && !node.has_object_checks && !node.ref &&
                 node.all_of.empty() && node.any_of.empty() && node.one_of.empty() && !node.negation &&
                 !node.condition;
  return &node;
}

util::Status Compiler::State::compile_keyword(Node& node, std::string_view keyword, const nlohmann::json& value,
                                              const std::string& base, const std::string& where, int depth) {
  // `where` names the schema that holds the keyword and appears in messages about it; `at` is the
  // path passed on to the schemas below.
  const std::string at = where + "/" + escape_token(keyword);
  const auto bad = [&](std::string_view what) {
    return util::fail("\"" + std::string(keyword) + "\" " + std::string(what) + " at " + where);
  };
  // Compiles a nested schema, applying its own `$id` to the base first, as `compile` expects.
  const auto sub = [&](const nlohmann::json& schema, const std::string& path) {
    return compile(schema, base_inside(schema, base), path, depth + 1);
  };
  // Infinities and NaN are refused as limits, since they cannot take part in a meaningful
  // comparison.
  const auto number = [&](std::optional<Number>& out) -> util::Status {
    out = Number::of(value);
    if (!out || (out->kind == Number::Kind::floating && !std::isfinite(out->f))) return bad("must be a number");
    return {};
  };
  const auto count = [&](std::optional<std::uint64_t>& out) -> util::Status {
    out = non_negative_integer(value);
    if (!out) return bad("must be a non-negative integer");
    return {};
  };
  // Keeps the order of the array, which `prefixItems` and the oneOf discriminator both rely on.
  const auto schema_list = [&](std::vector<const Node*>& out) -> util::Status {
    if (!value.is_array() || value.empty()) return bad("must be a non-empty array of schemas");
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto child = sub(value[i], at + "/" + std::to_string(i));
      if (!child) return std::unexpected(std::move(child.error()));
      out.push_back(*child);
    }
    return {};
  };
  const auto one_schema = [&](const Node*& out) -> util::Status {
    auto child = sub(value, at);
    if (!child) return std::unexpected(std::move(child.error()));
    out = *child;
    return {};
  };

  if (keyword == "$id" || keyword == "$schema") return {};  // handled by the caller
  if (is_annotation(keyword)) return {};
  if (keyword == "$defs") {
    if (!value.is_object()) return bad("must be an object");
    return {};  // definitions are compiled when a reference reaches them
  }
  if (keyword == "$ref") {
    if (!value.is_string()) return bad("must be a string");
    const std::string target = resolve_uri(base, value.get_ref<const std::string&>());
    const auto location = locate(target);
    if (!location) return util::fail("The reference \"" + target + "\" does not resolve (at " + where + ")");
    // The target is compiled under the base of the place where it was found, not that of the
    // referring schema, and the error path starts again from the target's URI.
    auto child = compile(*location->schema, location->base, target, depth + 1);
    if (!child) return std::unexpected(std::move(child.error()));
    node.ref = *child;
    return {};
  }
  if (keyword == "type") {
    if (value.is_string()) {
      const auto bit = type_bit(value.get_ref<const std::string&>());
      if (!bit) return bad("names an unknown type");
      node.types = *bit;
      return {};
    }
    const auto names = unique_strings(value);
    if (!names || names->empty()) return bad("must be a type name or a list of distinct type names");
    for (const auto& name : *names) {
      const auto bit = type_bit(name);
      if (!bit) return bad("names an unknown type");
      // The bits add up, and the order of the names does not matter.
      node.types |= *bit;
    }
    return {};
  }
  if (keyword == "const") {
    // Stores a copy, as `enum` below does, so a validator never reads the schema document itself.
    node.constant = value;
    return {};
  }
  if (keyword == "enum") {
    if (!value.is_array()) return bad("must be an array");
    node.has_enum = true;
    node.enumeration.assign(value.begin(), value.end());
    // Also true for an empty array; the sorted list is then empty and the search in it refuses
    // every value.
    node.enumeration_all_strings =
        std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_string(); });
    if (node.enumeration_all_strings) {
      for (const auto& member : value) node.string_enumeration.push_back(member.get<std::string>());
      std::sort(node.string_enumeration.begin(), node.string_enumeration.end());
    }
    return {};
  }
  if (keyword == "multipleOf") {
    if (auto s = number(node.multiple_of); !s) return s;
    // Runs after `number` has succeeded, so the optional is known to hold a value. Zero is refused
    // along with negative numbers.
    if (compare(*node.multiple_of, Number{}) <= 0) return bad("must be greater than 0");
    return {};
  }
  if (keyword == "minimum") return number(node.minimum);
  if (keyword == "maximum") return number(node.maximum);
  if (keyword == "exclusiveMinimum") return number(node.exclusive_minimum);
  if (keyword == "exclusiveMaximum") return number(node.exclusive_maximum);
  if (keyword == "minLength") return count(node.min_length);
  if (keyword == "maxLength") return count(node.max_length);
  if (keyword == "pattern") {
    if (!value.is_string()) return bad("must be a string");
    // Compiled once here, so a bad pattern is an error of the schema and never shows up during
    // validation.
    auto pattern = Pattern::compile(value.get_ref<const std::string&>());
    if (!pattern) return util::fail(pattern.error() + " at " + where);
    node.pattern.emplace(std::move(*pattern));
    return {};
  }
  if (keyword == "minItems") return count(node.min_items);
  if (keyword == "maxItems") return count(node.max_items);
  if (keyword == "uniqueItems") {
    if (!value.is_boolean()) return bad("must be a boolean");
    node.unique_items = value.get<bool>();
    return {};
  }
  if (keyword == "prefixItems") return schema_list(node.prefix_items);
  if (keyword == "items") return one_schema(node.items);
  if (keyword == "contains") return one_schema(node.contains);
  if (keyword == "minContains") {
    // Goes through a local because the node's field is a plain number with a default, while
    // `count` fills an optional.
    std::optional<std::uint64_t> n;
    if (auto s = count(n); !s) return s;
    node.min_contains = *n;
    return {};
  }
  if (keyword == "maxContains") return count(node.max_contains);
  if (keyword == "required") {
    auto names = unique_strings(value);
    if (!names) return bad("must be an array of distinct strings");
    node.required = std::move(*names);
    return {};
  }
  if (keyword == "minProperties") return count(node.min_properties);
  if (keyword == "maxProperties") return count(node.max_properties);
  if (keyword == "properties") {
    if (!value.is_object()) return bad("must be an object of schemas");
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto child = sub(it.value(), at + "/" + escape_token(it.key()));
      if (!child) return std::unexpected(std::move(child.error()));
      // Appended in whatever order the JSON gives; `compile` sorts the list once all keywords are
      // done. Quickness is judged from the JSON, not from the compiled node.
      node.properties.push_back({it.key(), *child, is_quick_schema(it.value())});
    }
    return {};
  }
  if (keyword == "patternProperties") {
    if (!value.is_object()) return bad("must be an object of schemas");
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto pattern = Pattern::compile(it.key());
      if (!pattern) return util::fail(pattern.error() + " at " + where);
      auto child = sub(it.value(), at + "/" + escape_token(it.key()));
      if (!child) return std::unexpected(std::move(child.error()));
      node.pattern_properties.push_back({std::move(*pattern), *child});
    }
    return {};
  }
  if (keyword == "additionalProperties") return one_schema(node.additional_properties);
  if (keyword == "propertyNames") return one_schema(node.property_names);
  if (keyword == "dependentRequired") {
    if (!value.is_object()) return bad("must be an object of string arrays");
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto names = unique_strings(it.value());
      if (!names) return bad("must be an object of string arrays");
      node.dependent_required.emplace_back(it.key(), std::move(*names));
    }
    return {};
  }
  if (keyword == "dependentSchemas") {
    if (!value.is_object()) return bad("must be an object of schemas");
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto child = sub(it.value(), at + "/" + escape_token(it.key()));
      if (!child) return std::unexpected(std::move(child.error()));
      node.dependent_schemas.emplace_back(it.key(), *child);
    }
    return {};
  }
  if (keyword == "allOf") return schema_list(node.all_of);
  if (keyword == "anyOf") return schema_list(node.any_of);
  if (keyword == "oneOf") {
    if (auto status = schema_list(node.one_of); !status) return status;
    // Computed after the branches compiled without error, and from the same array, so its entries
    // line up with `one_of`.
    node.one_of_discriminator = discriminator_of(value);
    return {};
  }
  if (keyword == "not") return one_schema(node.negation);
  if (keyword == "if") return one_schema(node.condition);
  // Compiled even without an `if`, so mistakes inside are still reported; `compile` clears the
  // pointer afterwards.
  if (keyword == "then") return one_schema(node.then_branch);
  if (keyword == "else") return one_schema(node.else_branch);
  // Compiler::compile looks for unknown keywords in the root document only. A schema reached by
  // reference in the store meets this test instead.
  return util::fail("Unsupported schema keyword \"" + std::string(keyword) + "\" at " + where);
}

Compiler::Compiler(const ResourceStore& store) : state_(std::make_unique<State>(store)) {}

Compiler::~Compiler() = default;

// Works in two passes: the first visits the root's subschemas to refuse unknown keywords and
// collect embedded resources, the second builds the nodes. The resources must be known before the
// second pass, because a reference may point to one that comes later in the document.
util::Result<Validator> Compiler::compile(const nlohmann::json& root) {
  State& s = *state_;
  std::string base;
  if (const auto id = root.is_object() ? root.find("$id") : root.end(); root.is_object() && id != root.end()) {
    if (!id->is_string() || !is_absolute_uri(id->get_ref<const std::string&>())) {
      return util::fail("The root schema's $id must be an absolute URI");
    }
    base = resolve_uri("", id->get_ref<const std::string&>());
    // Resources are looked up without a fragment, so the base is stored without one.
    if (const auto hash = base.find('#'); hash != std::string::npos) base.erase(hash);
  } else {
    // A distinct base per compile keeps cache entries of different anonymous roots apart, even if
    // their JSON should occupy the same address.
    base = "urn:veltrano:schema:" + std::to_string(++s.anonymous_roots);
  }

  s.local.clear();
  s.added.clear();
  // Makes references such as "#/$defs/b" lead back into the root, without the root having to be in
  // the store.
  s.local.emplace(base, Location{&root, base});
  std::string failure;
  const bool within_limits = visit_schemas(root, base, kMaxSchemaNesting,
                                           [&](const nlohmann::json& schema, const std::string& inner) {
    if (!schema.is_object() || !failure.empty()) return failure.empty();
    // A keyword the validator cannot honour refuses the whole schema, even where no reference
    // reaches it: its definitions are compiled only when reached.
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (!is_supported_keyword(it.key())) {
        failure = "Unsupported schema keyword \"" + it.key() + "\" in " + inner;
        return false;
      }
    }
    // The root was registered above; adding it again would be taken for a duplicate id.
    if (&schema == &root) return true;
    if (const auto id = schema.find("$id"); id != schema.end() && id->is_string()) {
      const std::string uri = inner.substr(0, inner.find('#'));
      // emplace leaves an existing entry alone and reports it through `second`, which is how a
      // repeated id, the root's included, is noticed.
      if (!s.local.emplace(uri, Location{&schema, uri}).second) failure = "Two schema resources have the id \"" + uri + "\"";
    }
    return true;
  });

  // Result has to hold something at first; each of the three cases below replaces this
  // placeholder.
  util::Result<const Node*> node = util::fail("");
  if (!within_limits) {
    node = util::fail("The schema is nested too deeply");
  } else if (!failure.empty()) {
    node = util::fail(failure);
  } else {
    node = s.compile(root, base, base + "#", 0);
  }
  // These entries point into the caller's root and serve this compile only, so they are dropped on
  // success and failure alike.
  s.local.clear();
  if (!node) {
    // Only entries made by this call go. Nodes from earlier successful compiles stay usable, and
    // the dropped ones remain in the arena without an entry that leads to them.
    for (const auto& key : s.added) s.compiled.erase(key);  // nodes left half-built are never reused
    s.added.clear();
    return std::unexpected(std::move(node.error()));
  }
  s.added.clear();
  // The arena is shared, not copied: later compiles append to it while this validator keeps using
  // its own root.
  return Validator(s.arena, *node);
}

}  // namespace util::json_schema
