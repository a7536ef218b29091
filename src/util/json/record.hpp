#pragma once

// Records: a struct declares its JSON members once, and that declaration drives every reader and
// writer of it. See "util/json/json.hpp" for an example.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/codec.hpp"
#include "util/json/fwd.hpp"
#include "util/json/read_context.hpp"
#include "util/json/writer.hpp"

namespace util::json {

// How an optional member that holds nothing is written: as null, or left out.
enum class Absent { null, omit };

namespace detail {

enum class Presence : unsigned char {
  required,   // must be there ("missing field")
  optional,   // may be missing or null: none
  defaulted,  // may be missing: keeps the value the record starts with
};

class MemberBase {
 public:
  MemberBase(std::string name, Presence presence, Absent absent)
      : name_(std::move(name)), presence_(presence), absent_(absent) {}
  virtual ~MemberBase() = default;

  virtual bool read(const nlohmann::json& in, void* record, ReadContext& cx) const = 0;
  virtual void write(const void* record, Writer& w) const = 0;
  virtual bool holds_nothing(const void* record) const = 0;

  const std::string& name() const { return name_; }
  Presence presence() const { return presence_; }
  Absent absent() const { return absent_; }

 private:
  std::string name_;
  Presence presence_;
  Absent absent_;
};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <typename Record, typename C>
class Member final : public MemberBase {
 public:
  using Value = typename C::value_type;
  Member(std::string name, Presence presence, Absent absent, Value Record::*member)
      : MemberBase(std::move(name), presence, absent), member_(member) {}

  bool read(const nlohmann::json& in, void* record, ReadContext& cx) const override {
    return C::read(in, static_cast<Record*>(record)->*member_, cx);
  }
  void write(const void* record, Writer& w) const override {
    C::write(static_cast<const Record*>(record)->*member_, w);
  }
  bool holds_nothing(const void* record) const override {
    if constexpr (requires(const Value& v) { { C::holds_nothing(v) } -> std::same_as<bool>; }) {
      return C::holds_nothing(static_cast<const Record*>(record)->*member_);
    } else if constexpr (is_optional_v<Value>) {
      return !(static_cast<const Record*>(record)->*member_).has_value();
    } else {
      return false;
    }
  }

 private:
  Value Record::*member_;
};

// The part of a record declaration that does not depend on the C++ type: all reading and writing
// happens here, on untyped record pointers.
class RecordSpec {
 public:
  explicit RecordSpec(std::string name);

  const std::string& name() const { return name_; }

  // Reads an object (or, when allowed, the positional array) into a value-initialised record.
  bool read(const nlohmann::json& in, void* record, ReadContext& cx) const;
  void write(const void* record, Writer& w) const;

  // For tagged variants: the object form without its tag member, the positional form from
  // `items[1]` on, the members after the tag.
  bool read_object(const nlohmann::json& in, void* record, ReadContext& cx,
                   std::string_view tag) const;
  bool read_variant_elements(const nlohmann::json::array_t& items, void* record,
                             ReadContext& cx, std::string_view expecting) const;
  void write_members(const void* record, Writer& w) const;

 protected:
  void add(std::shared_ptr<const MemberBase> member);
  void set_skip_unknown() { skip_unknown_ = true; }
  void set_array_form() { array_form_ = true; }

 private:
  bool read_elements(const nlohmann::json::array_t& items, std::size_t first, void* record,
                     ReadContext& cx, std::string_view expecting, bool in_variant) const;

  std::string name_;
  std::string expecting_;  // "struct Band"
  std::vector<std::shared_ptr<const MemberBase>> members_;
  std::vector<std::string> names_;  // declaration order, for "unknown field" messages
  bool skip_unknown_ = false;
  bool array_form_ = false;
};

template <typename C, typename M>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

}  // namespace detail

// The declaration of record T: its name in messages ("struct <name>") and its members in
// declaration order, which is the order of the text writer and of the positional array form.
// Unknown keys are refused unless skip_unknown() is called; the positional array form is accepted
// only after array_form(). Each member method takes an optional codec as its template argument
// (default: Codec<member type>).
template <typename T>
class Record : public detail::RecordSpec {
 public:
  explicit Record(std::string name) : RecordSpec(std::move(name)) {}

  // Must be present. A std::optional member declared here must be present but may be null.
  template <typename C = void, typename M>
  Record& required(std::string name, M T::*member) {
    using Use = detail::CodecOr<C, M>;
    static_assert(std::is_same_v<typename Use::value_type, M>, "codec does not fit the member");
    add(std::make_shared<detail::Member<T, Use>>(std::move(name), detail::Presence::required,
                                                 Absent::null, member));
    return *this;
  }

  // May be missing or null, both meaning none; none is written as null or left out. The codec,
  // when given, reads the value inside the optional.
  template <typename C = void, typename M>
  Record& optional(std::string name, std::optional<M> T::*member, Absent absent = Absent::null) {
    using Use = OptionalCodec<detail::CodecOr<C, M>>;
    static_assert(std::is_same_v<typename Use::value_type, std::optional<M>>,
                  "codec does not fit the member");
    add(std::make_shared<detail::Member<T, Use>>(std::move(name), detail::Presence::optional,
                                                 absent, member));
    return *this;
  }

  // May be missing, and then keeps the value the record starts with (its default member
  // initialiser); always written, unless `absent` is Absent::omit and the value holds nothing (a
  // std::optional that is none, or what the codec's `static bool holds_nothing(const M&)` says).
  template <typename C = void, typename M>
  Record& defaulted(std::string name, M T::*member, Absent absent = Absent::null) {
    using Use = detail::CodecOr<C, M>;
    static_assert(std::is_same_v<typename Use::value_type, M>, "codec does not fit the member");
    add(std::make_shared<detail::Member<T, Use>>(std::move(name), detail::Presence::defaulted,
                                                 absent, member));
    return *this;
  }

  // Keys the record does not declare are ignored instead of refused.
  Record& skip_unknown() {
    set_skip_unknown();
    return *this;
  }

  // An array holding every member in declaration order is accepted too (optional members as
  // null; only defaulted members may be left off the end).
  Record& array_form() {
    set_array_form();
    return *this;
  }
};

namespace detail {
template <typename T>
concept HasRecord = requires { { json_record(Tag<T>{}) } -> std::convertible_to<const Record<T>&>; };
}  // namespace detail

template <detail::HasRecord T>
struct Codec<T> {
  using value_type = T;
  static bool read(const nlohmann::json& in, T& out, ReadContext& cx) {
    return static_cast<const detail::RecordSpec&>(json_record(Tag<T>{})).read(in, &out, cx);
  }
  static void write(const T& value, Writer& w) {
    static_cast<const detail::RecordSpec&>(json_record(Tag<T>{})).write(&value, w);
  }
};

}  // namespace util::json
