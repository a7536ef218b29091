#pragma once

// Light declarations for headers that declare a record, an enumeration or a tagged variant without
// reading or writing JSON themselves. The definitions live in "util/json/json.hpp".

#include <nlohmann/json_fwd.hpp>

namespace util::json {

// Names a type for the declaration functions that the kit finds by argument-dependent lookup:
//   const util::json::Record<Band>& json_record(util::json::Tag<Band>);
//   const util::json::Enum<Side>& json_enum(util::json::Tag<Side>);
//   const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>);
//   const util::json::UntaggedVariant<Row>& json_untagged(util::json::Tag<Row>);
// A type may also name its codec through the return type of a declared function:
//   util::json::MemberCodec<&SheetAck::status> json_codec(util::json::Tag<SheetAck>);
template <typename T>
struct Tag {};

class ReadContext;
class Writer;

template <typename T>
class Record;
template <typename E>
class Enum;
template <typename V>
class TaggedVariant;
template <typename V>
class UntaggedVariant;
template <auto Member>
struct MemberCodec;

}  // namespace util::json
