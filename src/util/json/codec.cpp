/*
 * Strict readers for plain values: each takes an in-memory JSON value or a map key and either
 * stores a C++ value or reports a failure through the ReadContext and returns no result. The
 * integer codecs share the two 64-bit readers in `detail`, which check the caller's range first,
 * so the narrowing cast made afterwards cannot lose digits. `out` is assigned only once the input
 * has been accepted.
 */
#include "util/json/codec.hpp"

#include <charconv>
#include <system_error>

namespace util::json {

using Type = nlohmann::json::value_t;

namespace detail {

bool read_unsigned(const nlohmann::json& in, std::uint64_t max, std::string_view name,
                   std::uint64_t& out, ReadContext& cx) {
  if (in.type() == Type::number_unsigned) {
    const auto v = in.get<std::uint64_t>();
    if (v > max) return cx.invalid_value(in, name);
    out = v;
    return true;
  }
  // nlohmann keeps an integer built from a signed C++ type as number_integer even when it is
  // positive, so both integer kinds must be handled.
  if (in.type() == Type::number_integer) {
    const auto v = in.get<std::int64_t>();
    // The sign is tested before the cast: -1 would otherwise become 2^64 - 1 and pass as a u64.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return cx.invalid_value(in, name);
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return cx.invalid_type(in, name);
}

bool read_signed(const nlohmann::json& in, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out, ReadContext& cx) {
  if (in.type() == Type::number_unsigned) {
    const auto v = in.get<std::uint64_t>();
    // `max` must not be negative, or this cast would turn it into a huge bound. For i8, 200 is
    // above 127 and is refused here.
    if (v > static_cast<std::uint64_t>(max)) return cx.invalid_value(in, name);
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (in.type() == Type::number_integer) {
    const auto v = in.get<std::int64_t>();
    if (v < min || v > max) return cx.invalid_value(in, name);
    out = v;
    return true;
  }
  return cx.invalid_type(in, name);
}

}  // namespace detail

bool Codec<bool>::read(const nlohmann::json& in, bool& out, ReadContext& cx) {
  if (!in.is_boolean()) return cx.invalid_type(in, "a boolean");
  out = in.get<bool>();
  return true;
}

bool Usize::read(const nlohmann::json& in, std::size_t& out, ReadContext& cx) {
  std::uint64_t v = 0;
  if (!detail::read_unsigned(in, std::numeric_limits<std::size_t>::max(), "usize", v, cx)) {
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

bool Codec<double>::read(const nlohmann::json& in, double& out, ReadContext& cx) {
  switch (in.type()) {
    case Type::number_float: out = in.get<double>(); return true;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Type::number_integer: out = static_cast<double>(in.get<std::int64_t>()); return true;
    case Type::number_unsigned: out = static_cast<double>(in.get<std::uint64_t>()); return true;
    default: return cx.invalid_type(in, "f64");
  }
}

bool Codec<std::string>::read(const nlohmann::json& in, std::string& out, ReadContext& cx) {
  if (!in.is_string()) return cx.invalid_type(in, "a string");
  out = in.get_ref<const std::string&>();
  return true;
}

std::optional<std::uint64_t> DecimalKey::read(const std::string& name, ReadContext& cx) {
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  // from_chars would read "007" as 7, giving one id several spellings, so a leading zero is
  // allowed only in "0" itself. The empty test comes first because front() needs a character.
  const bool canonical = !name.empty() && (name == "0" || name.front() != '0');
  // The end check refuses "17x", where from_chars stops after 17 without an error; a number above
  // 2^64 - 1 sets `error`.
  if (error != std::errc() || end != name.data() + name.size() || !canonical) {
    cx.fail("invalid map key: expected a decimal u64");
    return std::nullopt;
  }
  return id;
}

bool Codec<nlohmann::json>::read(const nlohmann::json& in, nlohmann::json& out, ReadContext&) {
  out = in;
  return true;
}

}  // namespace util::json
