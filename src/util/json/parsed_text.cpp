/*
 * Holds a parsed JSON text in one heap-allocated tree and answers questions about its values by
 * their address. The tree is filled once, in parse, and only read afterwards. A move hands over
 * the pointer alone, so addresses stay valid, which both repeated and holds depend on.
 */
#include "util/json/parsed_text.hpp"

#include <utility>
#include <vector>

namespace util::json {

struct ParsedText::Tree {
  detail::ReadingTree parsed;
};

ParsedText::ParsedText(std::unique_ptr<const Tree> tree) : tree_(std::move(tree)) {}
// Defaulted here, where Tree is complete, because unique_ptr needs the full type to delete it.
ParsedText::ParsedText(ParsedText&&) noexcept = default;
ParsedText& ParsedText::operator=(ParsedText&&) noexcept = default;
ParsedText::~ParsedText() = default;

util::Result<ParsedText> ParsedText::parse(std::string_view text, const Limits& limits) {
  auto tree = std::make_unique<Tree>();
  if (auto parsed = detail::parse_for_reading(text, limits, tree->parsed); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return ParsedText(std::move(tree));
}

const nlohmann::json& ParsedText::root() const { return tree_->parsed.value; }

bool ParsedText::repeated(const nlohmann::json& object, std::string_view key) const {
  const auto& repeats = tree_->parsed.repeated;
  if (repeats.empty()) return false;
  // Repeats are filed under the address of the object's storage; a value that is not an object
  // gives null.
  const auto* storage = object.get_ptr<const nlohmann::json::object_t*>();
  if (storage == nullptr) return false;
  return repeats.contains(std::pair<const void*, std::string>(storage, std::string(key)));
}

bool ParsedText::has_repeats() const { return !tree_->parsed.repeated.empty(); }

bool ParsedText::holds(const nlohmann::json& node) const {
  // Walks the tree with its own stack, comparing addresses rather than contents, and may visit
  // every value.
  std::vector<const nlohmann::json*> pending{&tree_->parsed.value};
  while (!pending.empty()) {
    const nlohmann::json* at = pending.back();
    pending.pop_back();
    if (at == &node) return true;
    if (at->is_structured()) {
      for (const auto& child : *at) pending.push_back(&child);
    }
  }
  return false;
}

}  // namespace util::json
