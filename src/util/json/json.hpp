#pragma once

// The program's JSON kit: strict parsing, the one writer, and the record reader/writer that every
// record uses. Reading follows one set of rules everywhere: types are strict (integers are integers,
// "7.0" is not 7, text that holds money stays text), failures are single messages in fixed forms
// ("invalid type: string \"x\", expected a sequence", "missing field `name`", …) with the path of the
// failing member in front ("blocks[2].kind: unknown variant …").
//
// Declaring a record (in the header, include "util/json/fwd.hpp" and declare the function; in the
// .cpp, include this header and define it; the kit finds it by argument-dependent lookup):
//
//   struct Band {
//     std::string asset;
//     std::string strike;                         // decimal text, checked by a custom codec
//     std::optional<std::string> max_move_bps;
//     std::optional<std::int64_t> expiry;
//     std::uint32_t max_live_quotes = 10;
//     Side side = Side::buy;                      // an enum with a json_enum table
//     std::vector<Leg> legs;                      // a record with its own json_record
//     bool operator==(const Band&) const = default;
//   };
//   const util::json::Record<Band>& json_record(util::json::Tag<Band>);   // band.hpp
//
//   const util::json::Record<Band>& json_record(util::json::Tag<Band>) {  // band.cpp
//     static const auto record = util::json::Record<Band>("Band")      // "struct Band" in messages
//         .required("asset", &Band::asset)
//         .required<DecimalText>("strike", &Band::strike)   // codec: read/write/value_type
//         .optional("maxMoveBps", &Band::max_move_bps, util::json::Absent::omit)  // left out
//         .optional("expiry", &Band::expiry)                // none is written as null
//         .defaulted("maxLiveQuotes", &Band::max_live_quotes)  // may be missing: stays 10
//         .required("side", &Band::side)
//         .required("legs", &Band::legs)
//         .skip_unknown()     // default: unknown keys are refused
//         .array_form();      // also accept ["BTC", "1.5", null, null, 10, "buy", []]
//     return record;
//   }
//
// Enumerations (enumeration.hpp), tagged variants (tagged_variant.hpp) and untagged variants
// (untagged_variant.hpp) are declared the same way, through json_enum, json_variant and
// json_untagged; a type that is read and written as one of its members names that through
// json_codec and MemberCodec (codec.hpp). Maps keyed by something other than plain text (ids,
// asset names) use KeyedMapCodec with a key type, which also chooses whether a key given twice in
// the text is refused or keeps its last value, and whether a member name that is not a key is
// refused or left out. Then, for Band as for every other codec type (bool, integers, double,
// std::string, nlohmann::json, std::optional, std::vector, std::array (exactly N elements),
// std::set (a sequence; repeats kept once), std::map<std::string, T> (the last of a repeated key
// counts), enums, variants, records):
//   util::json::decode<Band>(value)       -> util::Result<Band>   from an in-memory value
//   util::json::decode_text<Band>(text)   -> util::Result<Band>   strict parse, then read
//   util::json::decode<Band>(parsed, node) -> util::Result<Band>  a part of a ParsedText, whose
//                                            repeated keys its records refuse (parsed_text.hpp)
//   util::json::to_text(band)             -> std::string          members in declaration order
//   util::json::to_value(band)            -> nlohmann::json       keys in byte order
// The *_detailed forms give the path and the bare message apart (util::json::ReadError), for
// callers that build their own sentence; a second template argument picks another codec:
// util::json::decode<std::size_t, util::json::Usize>(value).

#include "util/json/decode.hpp"
#include "util/json/encode.hpp"
#include "util/json/fwd.hpp"
