#pragma once

// Light declarations for headers that declare a record, an enumeration or a tagged variant without
// reading or writing JSON themselves. The definitions live in "util/json/json.hpp".

#include <nlohmann/json_fwd.hpp>

namespace util::json {

// Names a type for the declaration functions that the kit finds by argument-dependent lookup:
//   const util::json::Record<Band>& json_record(util::json::Tag<Band>);
//   const util::json::Enum<Side>& json_enum(util::json::Tag<Side>);
//   const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>);
template <typename T>
struct Tag {};

template <typename T>
class Record;
template <typename E>
class Enum;
template <typename V>
class TaggedVariant;

}  // namespace util::json
