/*
 * Reads and writes a variant through a table of alternatives, without knowing its C++ type. A read
 * turns the tag into an index, makes that alternative current through its emplace function and
 * lets its record spec fill it; a write goes from the index back to the tag and record.
 */
#include "util/json/tagged_variant.hpp"

#include <algorithm>

namespace util::json::detail {

VariantSpec::VariantSpec(std::string name, std::string tag_key,
                         std::vector<Alternative> alternatives)
    : name_(std::move(name)), tag_key_(std::move(tag_key)), alternatives_(std::move(alternatives)) {
  // Same order as alternatives_, so an index found in one is valid in the other.
  for (const auto& alternative : alternatives_) tags_.push_back(alternative.tag);
}

bool VariantSpec::read_tag(const nlohmann::json& tag, std::size_t& index, ReadContext& cx) const {
  if (!tag.is_string()) return cx.invalid_type(tag, "variant identifier");
  const auto& text = tag.get_ref<const std::string&>();
  const auto found = std::find(tags_.begin(), tags_.end(), text);
  if (found == tags_.end()) return cx.unknown_variant(text, tags_);
  index = static_cast<std::size_t>(found - tags_.begin());
  return true;
}

bool VariantSpec::read(const nlohmann::json& in, void* variant, ReadContext& cx) const {
  std::size_t index = 0;
  if (in.is_object()) {
    const auto tag = in.find(tag_key_);
    if (tag == in.end()) return cx.missing_field(tag_key_);
    if (cx.repeated(in, tag_key_)) return cx.duplicate_field(tag_key_);
    if (!read_tag(*tag, index, cx)) {
      // Only a bad tag value gets the tag's name as a path step; a missing or repeated tag is
      // reported on the object itself.
      cx.at_member(tag_key_);
      return false;
    }
    const Alternative& alternative = alternatives_[index];
    // emplace runs before any member is read, so the variant's former value is gone even when the
    // record then fails.
    return alternative.spec().read_object(in, alternative.emplace(variant), cx, tag_key_);
  }
  if (in.is_array() && array_form_) {
    const auto& items = in.get_ref<const nlohmann::json::array_t&>();
    if (items.empty()) return cx.missing_field(tag_key_);
    if (!read_tag(items.front(), index, cx)) {
      // The tag is element 0 here, yet the path names it by its key, as in the object form.
      cx.at_member(tag_key_);
      return false;
    }
    const Alternative& alternative = alternatives_[index];
    const RecordSpec& spec = alternative.spec();
    return spec.read_variant_elements(items, alternative.emplace(variant), cx,
                                      "struct variant " + name_ + "::" + spec.name());
  }
  return cx.invalid_type(in, "internally tagged enum " + name_);
}

void VariantSpec::write(const void* variant, std::size_t index, Writer& w) const {
  if (index >= alternatives_.size()) {  // valueless after a failed assignment
    w.null();
    return;
  }
  const Alternative& alternative = alternatives_[index];
  w.begin_object();
  w.key(tag_key_);
  w.string(tags_[index]);
  // get returns null unless `index` is the variant's current alternative, so callers must pass the
  // variant's own index.
  alternative.spec().write_members(alternative.get(variant), w);
  w.end_object();
}

}  // namespace util::json::detail
