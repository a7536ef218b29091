/*
 * Defines the records that the tests read and write, each next to the table that tells the kit how
 * to map it to JSON. A table is returned by an overload of json_record, json_enum or json_variant
 * selected through a Tag of the type. The calls chained on a table list the members in order and
 * set the options, such as skipping unknown keys or accepting arrays. That order is part of the
 * format: it decides the written text, the element positions in array form and which missing
 * member is reported first. Nested types are handled through their own tables.
 */
#pragma once

// Small records that exercise every part of the record kit, declared the way production records
// are (here inline, so that each test file can use them).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json/json.hpp"

namespace sample {

// A custom codec: exact decimal text ("0", "12.5"), refused in any other spelling.
struct DecimalText {
  using value_type = std::string;
  // Accepts digits without a leading zero, optionally followed by a point and at least one more
  // digit. "0", "0.5" and "12.5" pass; "05", "5.", ".5", "-2" and the empty string do not. The
  // string is stored in out before its spelling is checked, so out is already changed when this
  // fails.
  static bool read(const nlohmann::json& in, std::string& out, util::json::ReadContext& cx) {
    // The string codec deals with values of another kind, so the error for 50 says "expected a
    // string" and not "a decimal string".
    if (!util::json::Codec<std::string>::read(in, out, cx)) return false;
    std::size_t i = 0;
    // Moves the shared index past a run of digits and tells whether there was at least one.
    const auto digits = [&] {
      const std::size_t start = i;
      while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
      return i > start;
    };
    // digits() has to run first: it moves i, and its success guarantees that out[0] exists. For
    // "05" it leaves i at 2, so the leading zero is refused; for "0.5" i is 1 and the zero is
    // fine.
    bool ok = digits() && !(out[0] == '0' && i > 1);
    if (ok && i < out.size() && out[i] == '.') {
      ++i;
      // For "5." i is already at the end here, so no digit is found and the text is refused.
      ok = digits();
    }
    // Trailing characters count as an error too: "1x" passes the digit check but stops at i = 1 of
    // 2.
    if (!ok || i != out.size()) return cx.invalid_value(in, "a decimal string");
    return true;
  }
  // Writes the text as it stands, without checking it. A record has to hold a valid spelling for
  // its output to read back.
  static void write(const std::string& value, util::json::Writer& w) { w.string(value); }
};

enum class Side { buy, sell };

// Sits in the same namespace as Side, so argument-dependent lookup through Tag<Side> can find it.
// The function-local static is built on first use, and the returned reference stays valid while
// the program runs.
inline const util::json::Enum<Side>& json_enum(util::json::Tag<Side>) {
  static const util::json::Enum<Side> table{{Side::buy, "buy"}, {Side::sell, "sell"}};
  return table;
}

// Also read from the object form {"red": null}.
enum class Light { red, green };

inline const util::json::Enum<Light>& json_enum(util::json::Tag<Light>) {
  // auto never deduces a reference, so the static owns its table even if the chained call returns
  // a reference to the temporary it was called on.
  static const auto table =
      util::json::Enum<Light>{{Light::red, "red"}, {Light::green, "green"}}.unit_map_form(
          "string or map");
  return table;
}

// Strict, with the positional form.
struct Leg {
  std::string asset;
  std::string strike;
  Side side = Side::buy;
  bool operator==(const Leg&) const = default;
};

// Without skip_unknown() an extra key is an error. array_form() also admits ["B","1","buy"], in
// the order of the calls below.
inline const util::json::Record<Leg>& json_record(util::json::Tag<Leg>) {
  static const auto record = util::json::Record<Leg>("Leg")
                                 .required("asset", &Leg::asset)
                                 .required<DecimalText>("strike", &Leg::strike)
                                 .required("side", &Leg::side)
                                 .array_form();
  return record;
}

// Lenient about unknown keys; every kind of member.
struct Band {
  std::string asset;
  // Held as text, so an amount keeps its exact digits and a JSON number is refused.
  std::optional<std::string> max_move_bps;  // left out when none
  std::optional<std::int64_t> expiry;       // written as null when none
  std::uint32_t max_live_quotes = 10;       // may be missing
  std::vector<Leg> legs;
  std::map<std::string, double> weights;
  bool operator==(const Band&) const = default;
};

// Here the three ways a member may be absent meet: optional members become nullopt, the defaulted
// one keeps its initializer, and a missing required one is an error. skip_unknown() applies to
// Band's own keys and does not reach into its legs.
inline const util::json::Record<Band>& json_record(util::json::Tag<Band>) {
  static const auto record =
      util::json::Record<Band>("Band")
          .required("asset", &Band::asset)
          .optional<DecimalText>("max_move_bps", &Band::max_move_bps, util::json::Absent::omit)
          .optional("expiry", &Band::expiry)
          .defaulted("maxLiveQuotes", &Band::max_live_quotes)
          .required("legs", &Band::legs)
          .required("weights", &Band::weights)
          .skip_unknown()
          .array_form();
  return record;
}

// A tagged variant of records, one of them without members.
struct Snapshot {
  bool operator==(const Snapshot&) const = default;
};
struct Reset {
  std::uint64_t expected_revision = 0;
  bool operator==(const Reset&) const = default;
};
struct SetConcurrency {
  std::uint64_t expected_revision = 0;
  std::size_t capacity = 0;
  std::optional<std::string> note;
  bool operator==(const SetConcurrency&) const = default;
};
using Input = std::variant<Snapshot, Reset, SetConcurrency>;

// An empty table still has an effect: as an Input alternative it refuses any key besides the tag.
inline const util::json::Record<Snapshot>& json_record(util::json::Tag<Snapshot>) {
  static const auto record = util::json::Record<Snapshot>("Snapshot");
  return record;
}
inline const util::json::Record<Reset>& json_record(util::json::Tag<Reset>) {
  static const auto record =
      util::json::Record<Reset>("Reset").required("expectedRevision", &Reset::expected_revision);
  return record;
}
// capacity names the Usize codec explicitly, so a refusal such as -1 reports "expected usize".
inline const util::json::Record<SetConcurrency>& json_record(util::json::Tag<SetConcurrency>) {
  static const auto record =
      util::json::Record<SetConcurrency>("SetConcurrency")
          .required("expectedRevision", &SetConcurrency::expected_revision)
          .required<util::json::Usize>("capacity", &SetConcurrency::capacity)
          .optional("note", &SetConcurrency::note);
  return record;
}
// Tags are matched to the alternatives of Input by position, so this list must keep the order of
// the std::variant. Swapping two entries would compile and read "reset" as another type.
inline const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>) {
  static const auto variant =
      util::json::TaggedVariant<Input>("Input", "action", {"snapshot", "reset", "setConcurrency"})
          .array_form();
  return variant;
}

struct Request {
  std::string account_id;
  Input input;
  bool operator==(const Request&) const = default;
};

// array_form() here covers only the outer array; the inner ["reset",7] works because Input
// declares its own.
inline const util::json::Record<Request>& json_record(util::json::Tag<Request>) {
  static const auto record = util::json::Record<Request>("Request")
                                 .required("accountId", &Request::account_id)
                                 .required("input", &Request::input)
                                 .array_form();
  return record;
}

// Blocks keyed on "kind", nested in a record, for paths through lists and variants.
struct Digital {
  std::string strike;
  std::uint64_t payout = 0;
  bool operator==(const Digital&) const = default;
};
struct Range {
  std::string low;
  std::string high;
  bool operator==(const Range&) const = default;
};
using Block = std::variant<Digital, Range>;

inline const util::json::Record<Digital>& json_record(util::json::Tag<Digital>) {
  static const auto record = util::json::Record<Digital>("Digital")
                                 .required<DecimalText>("strike", &Digital::strike)
                                 .required("payout", &Digital::payout);
  return record;
}
inline const util::json::Record<Range>& json_record(util::json::Tag<Range>) {
  static const auto record = util::json::Record<Range>("Range")
                                 .required<DecimalText>("low", &Range::low)
                                 .required<DecimalText>("high", &Range::high);
  return record;
}
// Has no array_form(), so ["range","1","2"] is refused; the tests rely on that contrast with
// Input.
inline const util::json::TaggedVariant<Block>& json_variant(util::json::Tag<Block>) {
  static const auto variant = util::json::TaggedVariant<Block>("Block", "kind", {"digital", "range"});
  return variant;
}

struct Structure {
  std::vector<Block> blocks;
  std::optional<Side> side;
  std::map<std::string, Band> bands;
  bool operator==(const Structure&) const = default;
};

// bands may be missing and then stays an empty map, so a text with nothing but blocks is a
// complete Structure.
inline const util::json::Record<Structure>& json_record(util::json::Tag<Structure>) {
  static const auto record = util::json::Record<Structure>("Structure")
                                 .required("blocks", &Structure::blocks)
                                 .optional("side", &Structure::side)
                                 .defaulted("bands", &Structure::bands);
  return record;
}

}  // namespace sample
