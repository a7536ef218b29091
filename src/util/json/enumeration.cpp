#include "util/json/enumeration.hpp"

#include <algorithm>

namespace util::json::detail {

EnumSpec::EnumSpec(std::vector<std::int64_t> values, std::vector<std::string> texts)
    : values_(std::move(values)), texts_(std::move(texts)) {}

bool EnumSpec::read(const nlohmann::json& in, std::int64_t& out, ReadContext& cx) const {
  if (!in.is_string()) return cx.invalid_type(in, "variant identifier");
  const auto& text = in.get_ref<const std::string&>();
  const auto found = std::find(texts_.begin(), texts_.end(), text);
  if (found == texts_.end()) return cx.unknown_variant(text, texts_);
  out = values_[static_cast<std::size_t>(found - texts_.begin())];
  return true;
}

void EnumSpec::write(std::int64_t value, Writer& w) const {
  const auto found = std::find(values_.begin(), values_.end(), value);
  if (found == values_.end()) {
    w.null();
    return;
  }
  w.string(texts_[static_cast<std::size_t>(found - values_.begin())]);
}

}  // namespace util::json::detail
