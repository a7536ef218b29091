/*
 * Reads and writes records through a list of member descriptions and an untyped record pointer.
 * Reading matches object keys by name or array items by position, and each member then converts
 * its own value. A failure stops the read at once, leaving the members read so far changed, and
 * the member's name is added to the failure's path on the way out. Writing follows declaration
 * order.
 */
#include "util/json/record.hpp"

#include <algorithm>

namespace util::json::detail {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::string with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// Which members have been read; records rarely have more than 64.
class Seen {
 public:
  explicit Seen(std::size_t size) {
    // The vector stays empty up to 64 members, and that emptiness tells set and get which storage
    // is in use; 65 members switch to the vector.
    if (size > kInline) more_.resize(size, false);
  }
  void set(std::size_t i) {
    if (more_.empty()) {
      inline_[i] = true;
    } else {
      more_[i] = true;
    }
  }
  bool get(std::size_t i) const { return more_.empty() ? inline_[i] : more_[i]; }

 private:
  static constexpr std::size_t kInline = 64;
  bool inline_[kInline] = {};
  std::vector<bool> more_;
};

}  // namespace

RecordSpec::RecordSpec(std::string name)
    : name_(std::move(name)), expecting_("struct " + name_) {}

void RecordSpec::add(std::shared_ptr<const MemberBase> member) {
  // Both lists grow together, so an index found in names_ also fits members_.
  names_.push_back(member->name());
  members_.push_back(std::move(member));
}

bool RecordSpec::read(const nlohmann::json& in, void* record, ReadContext& cx) const {
  if (in.is_object()) return read_object(in, record, cx, {});
  if (in.is_array() && array_form_) {
    return read_elements(in.get_ref<const nlohmann::json::array_t&>(), 0, record, cx, expecting_,
                         false);
  }
  return cx.invalid_type(in, expecting_);
}

bool RecordSpec::read_object(const nlohmann::json& in, void* record, ReadContext& cx,
                             std::string_view tag) const {
  Seen seen(members_.size());
  // nlohmann::json iterates its keys in sorted order, so of several bad members the first by name
  // is reported, not the first in the text.
  for (auto it = in.begin(); it != in.end(); ++it) {
    const std::string& key = it.key();
    // The tag is passed over before the lookup, or it would be refused as an unknown field.
    if (!tag.empty() && key == tag) continue;
    const auto found = std::find(names_.begin(), names_.end(), key);
    if (found == names_.end()) {
      if (skip_unknown_) continue;
      return cx.unknown_field(key, names_);
    }
    const auto index = static_cast<std::size_t>(found - names_.begin());
    // The tree holds just the last value of a repeated key, so the repeat has to be asked for;
    // this comes before the member is read.
    if (cx.repeated(in, key)) return cx.duplicate_field(key);
    if (!members_[index]->read(it.value(), record, cx)) {
      cx.at_member(key);
      return false;
    }
    seen.set(index);
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Missing optional and defaulted members are left as the record started.
    if (!seen.get(i) && members_[i]->presence() == Presence::required) {
      return cx.missing_field(members_[i]->name());
    }
  }
  return true;
}

bool RecordSpec::read_variant_elements(const nlohmann::json::array_t& items, void* record,
                                       ReadContext& cx, std::string_view expecting) const {
  return read_elements(items, 1, record, cx, expecting, true);
}

bool RecordSpec::read_elements(const nlohmann::json::array_t& items, std::size_t first,
                               void* record, ReadContext& cx, std::string_view expecting,
                               bool in_variant) const {
  // Guards the unsigned subtraction: an empty array with first = 1 gives 0 rather than wrapping
  // round.
  const std::size_t count = items.size() > first ? items.size() - first : 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const MemberBase& member = *members_[i];
    if (i < count) {
      if (!member.read(items[first + i], record, cx)) {
        cx.at_member(member.name());
        return false;
      }
    } else if (member.presence() != Presence::defaulted) {
      // Here i equals the number of items present. With three required members and items [tag, a,
      // b], count is 2 and the failure reads "invalid length 2".
      return cx.invalid_length(i, with_elements(expecting, members_.size()));
    }
  }
  // Surplus items are noticed after all members were read, so a bad member is reported first. The
  // variant form counts without the tag, the plain form counts the whole array.
  if (count > members_.size()) {
    if (in_variant) return cx.invalid_length(count, elements_in_sequence(members_.size()));
    return cx.invalid_length(items.size(), "fewer elements in array");
  }
  return true;
}

void RecordSpec::write(const void* record, Writer& w) const {
  w.begin_object();
  write_members(record, w);
  w.end_object();
}

// Leaves the braces to the caller, so that other members can share the object.
void RecordSpec::write_members(const void* record, Writer& w) const {
  for (const auto& member : members_) {
    // A required member is written even when it holds nothing, since reading it back needs the
    // key.
    if (member->presence() != Presence::required && member->absent() == Absent::omit &&
        member->holds_nothing(record)) {
      continue;
    }
    w.key(member->name());
    member->write(record, w);
  }
}

}  // namespace util::json::detail
