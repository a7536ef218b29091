#pragma once

// Our JSON Schema draft 2020-12 validator over nlohmann values.
//
// A schema is compiled once into a graph of nodes in which every `$ref` already points at its
// target; validation walks that graph and resolves nothing. It answers valid or not valid only:
// no error positions are collected, and annotations (`title`, `description`, `default`, `format`,
// `examples` …) are never asserted. Numbers compare exactly (no 64-bit integer goes through a
// double), lengths count code points, and `pattern` is ECMA-262 run by PCRE2 under match limits.
//
// Supported keywords: $schema (2020-12 only), $id, $ref, $defs, $comment, type, enum, const,
// multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum, maxLength, minLength, pattern,
// prefixItems, items, contains, maxContains, minContains, maxItems, minItems, uniqueItems,
// properties, patternProperties, additionalProperties, propertyNames, required, dependentRequired,
// dependentSchemas, maxProperties, minProperties, allOf, anyOf, oneOf, not, if, then, else. Any
// other keyword (among them $anchor, $dynamicRef and the unevaluated* keywords) anywhere in the
// schema given to `compile`, referenced or not, fails the compile rather than being silently ignored.
// `multipleOf` is decided on the numbers' decimals (see `is_multiple_of`), never by dividing doubles.

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_schema/resources.hpp"
#include "util/result.hpp"

namespace util::json_schema {

namespace detail {
struct Node;
struct Arena;
}  // namespace detail

enum class Verdict : std::uint8_t {
  valid,
  invalid,
  too_deep,     // the value (or a schema recursing on itself) goes deeper than validation follows
  too_complex,  // a pattern needed more backtracking than its limits allow
};

// A sentence for each verdict other than `valid`.
std::string_view describe(Verdict verdict);

// One compiled schema. Immutable; safe to use from many threads at once.
class Validator {
 public:
  Verdict check(const nlohmann::json& value) const;
  bool is_valid(const nlohmann::json& value) const { return check(value) == Verdict::valid; }

 private:
  friend class Compiler;
  Validator(std::shared_ptr<const detail::Arena> arena, const detail::Node* root);

  std::shared_ptr<const detail::Arena> arena_;
  const detail::Node* root_;
};

// Compiles schemas against a prepared resource store. Validators from one compiler share the
// nodes of the subschemas they have in common (a definition of "shared" is compiled once). The
// store and every schema given to `compile` must outlive the compiler; the validators need neither.
class Compiler {
 public:
  explicit Compiler(const ResourceStore& store);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Compiles a root schema. Its own `$id` (absolute), when it has one, names it for references
  // inside it and takes precedence over a stored resource of the same id; references elsewhere
  // resolve against the store only. Fails with a sentence naming the keyword or reference at fault.
  util::Result<Validator> compile(const nlohmann::json& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace util::json_schema
