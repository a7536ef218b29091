#pragma once

// One JSON text parsed for reading records straight from it. A key given twice in an object keeps
// its last value in the tree, and the repeats are listed, so that a record read from the text
// refuses them ("duplicate field `name`") while a map keeps the last value.
//
// The reader takes the parsed text as a parameter, together with the value inside it to read:
//   auto text = util::json::ParsedText::parse(body);
//   if (!text) return …;
//   auto envelope = util::json::decode<Envelope>(*text);                       // the root
//   auto payload = util::json::decode<Tick>(*text, *text->root().find("payload"));  // a part
// The tree never changes and never moves once parsed (moving the ParsedText keeps every value in
// place), so a part of it can be handed to any number of readers, on any thread, at any time
// while the ParsedText lives. A copy of a part is not a part: given one, a read of a text that has
// repeats fails loudly instead of silently missing them.

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/json/parse.hpp"
#include "util/result.hpp"

namespace util::json {

class ParsedText {
 public:
  // The strict parse of parse_strict, except that a repeated key is listed instead of refused.
  static util::Result<ParsedText> parse(std::string_view text, const Limits& limits = {});

  ParsedText(ParsedText&&) noexcept;
  ParsedText& operator=(ParsedText&&) noexcept;
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;
  ~ParsedText();

  const nlohmann::json& root() const;

  // True when the text gave `key` more than once in `object` (a value inside this text).
  bool repeated(const nlohmann::json& object, std::string_view key) const;
  // True when some object of the text held a key more than once.
  bool has_repeats() const;
  // True when `node` is the root or a value inside it (not a copy of one).
  bool holds(const nlohmann::json& node) const;

 private:
  struct Tree;
  explicit ParsedText(std::unique_ptr<const Tree> tree);

  std::unique_ptr<const Tree> tree_;
};

}  // namespace util::json
