/*
 * Defines how client frames are written as JSON and which values they may hold. The JSON records
 * settle the shape, such as which keys may be left out, while the limits on ids, times, volatility
 * and reasons sit in a separate check; Client::serialize does not run it, so Client::validate has
 * to come first. The alternative held by the frame variant decides both the rules applied and the
 * type text written. One grid table ties labels to patch members wherever points are counted,
 * checked, listed or written.
 */
#include "exchange/protocol/wire/client.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"
#include "util/text/utf8.hpp"

namespace exchange::protocol::wire {
namespace {

using util::json::Codec;
using util::json::ReadContext;
using util::json::Writer;

// The six points of a patch in grid order, with their labels.
struct GridPoint {
  std::string_view label;
  // A pointer to member, so that one loop can reach the same point in whichever patch it is
  // applied to.
  std::optional<double> VolPatch::*member;
};
// The order here is the order in which points are written. The VolPatch record spells the labels
// out again as literals, so a changed label has to change in both places or a written patch could
// not be read back.
constexpr std::array<GridPoint, 6> kGrid{{{protocol::kGridLabels[0], &VolPatch::m1},
                                          {protocol::kGridLabels[1], &VolPatch::m5},
                                          {protocol::kGridLabels[2], &VolPatch::m15},
                                          {protocol::kGridLabels[3], &VolPatch::h1},
                                          {protocol::kGridLabels[4], &VolPatch::h4},
                                          {protocol::kGridLabels[5], &VolPatch::d1}}};

// A patch on the wire: only its present points, in grid order. Read like the record.
struct VolPatchOnWire {
  using value_type = VolPatch;
  static bool read(const nlohmann::json& in, VolPatch& out, ReadContext& cx) {
    return Codec<VolPatch>::read(in, out, cx);
  }
  // An absent point is left out, not written as null, because reading a patch refuses null.
  static void write(const VolPatch& patch, Writer& w) {
    w.begin_object();
    for (const GridPoint& point : kGrid) {
      if (const auto& value = patch.*point.member) {
        w.key(point.label);
        w.number(*value);
      }
    }
    w.end_object();
  }
};

// Objects keyed by asset name, written in ascending name order; a key that is not an asset name
// is refused when read, and a repeated one keeps its last value.
template <util::json::CodecType C>
using AssetMapCodec =
    util::json::KeyedMapCodec<C, AssetNameKey, util::json::MapRules{util::json::Repeats::keep_last}>;

using FullAssetsCodec = AssetMapCodec<Codec<ParamsPatch>>;
using PartialAssetsCodec = AssetMapCodec<Codec<std::optional<ParamsPatch>>>;

// A change reason: one line of at most 140 Unicode scalar values, without U+000A, U+000D, U+0085,
// U+2028 or U+2029; the empty text included. Text that is not UTF-8 is refused too: the writer
// would otherwise replace its bytes and send something the user did not write.
bool valid_reason(std::string_view text) {
  // Counts characters, not bytes: 140 two-byte letters take 280 bytes and still pass.
  const auto count = util::text::code_point_count(text);
  if (!count || *count > 140) return false;
  // In well-formed UTF-8 these byte sequences are exactly the forbidden characters.
  for (const std::string_view line_break :
       {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(line_break) != std::string_view::npos) return false;
  }
  return true;
}

// Zero is excluded and 10 included: 0 and 10.5 fail, 10 passes.
bool valid_vol(double v) { return std::isfinite(v) && v > 0 && v <= 10; }
// Unlike a volatility, an edge may be 0; the upper end is 0.999, so 1 fails.
bool valid_edge(double v) { return std::isfinite(v) && v >= 0 && v <= 0.999; }
// Uses the same range test as the ids, so a change to safe_id also changes which sizes are
// accepted.
bool valid_max_size(std::uint64_t v) { return safe_id(v); }

// Tells a vol that is present but holds no point from one with points; the optional around the vol
// cannot show that.
std::size_t point_count(const VolPatch& patch) {
  std::size_t count = 0;
  for (const GridPoint& point : kGrid) count += (patch.*point.member).has_value() ? 1 : 0;
  return count;
}

// The value rules, for whatever a patch holds.
bool valid_values(const ParamsPatch& patch) {
  // An absent field passes here. Whether it may be absent is for the callers to decide:
  // valid_full_patch demands every field, valid_partial_entry just one.
  if (patch.vol) {
    for (const GridPoint& point : kGrid) {
      const auto& value = *patch.vol.*point.member;
      if (value && !valid_vol(*value)) return false;
    }
  }
  if (patch.edge && !valid_edge(*patch.edge)) return false;
  if (patch.max_size && !valid_max_size(*patch.max_size)) return false;
  return true;
}

bool valid_full_patch(const ParamsPatch& patch) {
  // The test for vol stands before point_count because the count dereferences it.
  if (!patch.vol || point_count(*patch.vol) != 6 || !patch.edge || !patch.max_size) return false;
  return valid_values(patch);
}

bool valid_partial_entry(const std::optional<ParamsPatch>& entry) {
  // No entry means the asset is withdrawn, which needs no values.
  if (!entry) return true;
  const bool has_point = entry->vol && point_count(*entry->vol) > 0;
  // An entry has to change something, and presence counts, not the value: an entry with no field
  // set fails, while one with only an edge of 0 passes.
  if (!has_point && !entry->edge && !entry->max_size) return false;
  return valid_values(*entry);
}

// A present vol must hold at least one point.
bool vol_has_points(const std::optional<ParamsPatch>& patch) {
  // Takes an optional so that the values of both asset maps fit; the plain patch of a full sheet
  // is converted to one, with a copy, at the call.
  return !patch || !patch->vol || point_count(*patch->vol) > 0;
}

bool check(const Client& client) {
  // 1. Reason.
  const std::optional<std::string>* reason = nullptr;
  // The pointer refers into the frame and stays null for kinds that have no reason, so the test
  // below separates "no such field" from "field not set".
  if (const auto* sheet = std::get_if<Client::Sheet>(&client.frame)) {
    reason = &sheet->payload.reason;
  } else if (const auto* update = std::get_if<Client::SheetUpdate>(&client.frame)) {
    reason = &update->payload.reason;
  }
  if (reason != nullptr && reason->has_value() && !valid_reason(**reason)) return false;

  // 2. Volatility presence.
  if (const auto* sheet = std::get_if<Client::Sheet>(&client.frame)) {
    for (const auto& [name, patch] : sheet->payload.assets) {
      if (!vol_has_points(patch)) return false;
    }
  } else if (const auto* update = std::get_if<Client::SheetUpdate>(&client.frame)) {
    if (const auto& assets = update->payload.assets) {
      // An update that only sets a time to live must leave assets unset; an empty map is refused
      // even beside a valid ttl_s.
      if (assets->empty()) return false;
      for (const auto& [name, entry] : *assets) {
        // Catches an entry with an empty vol and a good edge, which valid_partial_entry alone
        // would accept on the strength of its edge.
        if (!vol_has_points(entry)) return false;
      }
    }
  }

  // 3. Id, and 4. by kind.
  return std::visit(
      [](const auto& frame) -> bool {
        using F = std::decay_t<decltype(frame)>;
        // Decided at compile time and ahead of the rest, because a heartbeat is sent without an id
        // and the branch below reads frame.id.
        if constexpr (std::is_same_v<F, Client::Heartbeat>) {
          return true;
        } else {
          if (!safe_id(frame.id)) return false;
          if constexpr (std::is_same_v<F, Client::Sheet>) {
            const FullSheet& p = frame.payload;
            // The id is carried twice, on the frame and in its payload, and the two must agree: id
            // 7 with update_id 8 fails.
            if (frame.id != p.update_id || p.model != "std-v1") return false;
            // Both ends are included: 1 and 60 pass, 0 and 61 fail. A full sheet always needs a
            // time to live, while a partial update may omit it.
            if (p.ttl_s < 1 || p.ttl_s > 60 || p.assets.empty()) return false;
            for (const auto& [name, patch] : p.assets) {
              if (!valid_full_patch(patch)) return false;
            }
            return true;
          } else if constexpr (std::is_same_v<F, Client::SheetUpdate>) {
            const PartialSheet& p = frame.payload;
            if (frame.id != p.update_id) return false;
            if (p.ttl_s && (*p.ttl_s < 1 || *p.ttl_s > 60)) return false;
            // A ttl_s of 30 without assets passes, and so can assets without a ttl_s, but an
            // update with neither would say nothing.
            if (!p.ttl_s && (!p.assets || p.assets->empty())) return false;
            if (p.assets) {
              for (const auto& [name, entry] : *p.assets) {
                if (!valid_partial_entry(entry)) return false;
              }
            }
            return true;
          } else if constexpr (std::is_same_v<F, Client::CancelAllSheets>) {
            return frame.id == frame.payload.update_id;
          } else if constexpr (std::is_same_v<F, Client::Resume>) {
            const auto& cursor = frame.payload.cursor;
            // Having no cursor is fine, an empty one is not. The limit counts bytes, unlike the
            // limit on a reason, which counts characters.
            return !cursor || (!cursor->empty() && cursor->size() <= kMaxCursorBytes &&
                               util::text::is_valid_utf8(*cursor));
          } else {
            return true;  // get_sheet, get_account
          }
        }
      },
      client.frame);
}

}  // namespace

util::Result<VolPatch> VolPatch::from_points(std::map<std::string, double> points) {
  // Written out as a JSON object and read back as a patch: the patch refuses other labels, and a
  // value that is not finite has no JSON number form (it is written as null, which is refused).
  nlohmann::json object = nlohmann::json::object();
  // This loop applies no range, so the upper limit of 10 is left to Client::validate. An empty map
  // gives a patch without points.
  for (auto& [label, value] : points) {
    object[label] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  auto patch = util::json::decode<VolPatch>(object);
  // The decoder's own message is dropped in favour of the one fixed sentence.
  if (!patch) return util::fail(std::string(kInvalidMessage));
  return std::move(*patch);
}

// The result is sorted by label text, not in grid order: "15m", "1d", "1h", "1m", "4h", "5m".
// Absent points get no entry, so the map may be empty.
std::map<std::string, double> VolPatch::points() const {
  std::map<std::string, double> out;
  for (const GridPoint& point : kGrid) {
    if (const auto& value = this->*point.member) out.emplace(std::string(point.label), *value);
  }
  return out;
}

util::Status Client::validate(const Client& client) {
  // Which rule failed is not passed on; a caller that needs to know has to test the values itself.
  if (!check(client)) return util::fail(std::string(kInvalidMessage));
  return {};
}

// Appends to out and keeps what it already holds, so a caller that wants the frame alone starts
// with an empty string, as encode_frame does.
void Client::serialize(const Client& client, std::string& out) {
  out += util::json::to_text(client.frame);
}

const util::json::Record<VolPatch>& json_record(util::json::Tag<VolPatch>) {
  // Unlike the server's records: other keys and null values are refused.
  using P = Present<Codec<double>>;
  // defaulted lets a point be missing and Present refuses a null, so a point that is read is
  // either a number or not there at all.
  static const auto record = util::json::Record<VolPatch>("VolPatch")
                                 .defaulted<P>("1m", &VolPatch::m1)
                                 .defaulted<P>("5m", &VolPatch::m5)
                                 .defaulted<P>("15m", &VolPatch::m15)
                                 .defaulted<P>("1h", &VolPatch::h1)
                                 .defaulted<P>("4h", &VolPatch::h4)
                                 .defaulted<P>("1d", &VolPatch::d1);
  return record;
}

const util::json::Record<ParamsPatch>& json_record(util::json::Tag<ParamsPatch>) {
  using util::json::Absent;
  // Unset fields leave no key, so an entry that changes only the edge is written with "edge"
  // alone. The vol goes through VolPatchOnWire, which does the same for single points.
  static const auto record = util::json::Record<ParamsPatch>("ParamsPatch")
                                 .optional<VolPatchOnWire>("vol", &ParamsPatch::vol, Absent::omit)
                                 .optional("edge", &ParamsPatch::edge, Absent::omit)
                                 .optional("max_size", &ParamsPatch::max_size, Absent::omit);
  return record;
}

const util::json::Record<FullSheet>& json_record(util::json::Tag<FullSheet>) {
  using util::json::Absent;
  static const auto record = util::json::Record<FullSheet>("FullSheet")
                                 .required("update_id", &FullSheet::update_id)
                                 .required("model", &FullSheet::model)
                                 .required("ttl_s", &FullSheet::ttl_s)
                                 .required<FullAssetsCodec>("assets", &FullSheet::assets)
                                 .optional("reason", &FullSheet::reason, Absent::omit);
  return record;
}

const util::json::Record<PartialSheet>& json_record(util::json::Tag<PartialSheet>) {
  using util::json::Absent;
  // There are two kinds of absence here: unset assets drop the whole key, while an empty entry
  // inside the map is written as null and withdraws that asset.
  static const auto record =
      util::json::Record<PartialSheet>("PartialSheet")
          .optional("reason", &PartialSheet::reason, Absent::omit)
          .required("update_id", &PartialSheet::update_id)
          .optional("ttl_s", &PartialSheet::ttl_s, Absent::omit)
          .optional<PartialAssetsCodec>("assets", &PartialSheet::assets, Absent::omit);
  return record;
}

const util::json::Record<Mutation>& json_record(util::json::Tag<Mutation>) {
  static const auto record =
      util::json::Record<Mutation>("Mutation").required("update_id", &Mutation::update_id);
  return record;
}

const util::json::Record<Resume>& json_record(util::json::Tag<Resume>) {
  // Unlike the optional fields of the sheets, an unset cursor is written as null, so the key is
  // there in either case.
  static const auto record = util::json::Record<Resume>("Resume").optional(
      "cursor", &Resume::cursor, util::json::Absent::null);
  return record;
}

const util::json::Record<Empty>& json_record(util::json::Tag<Empty>) {
  // Declares no members, so it is written as an empty object.
  static const auto record = util::json::Record<Empty>("Empty");
  return record;
}

namespace {
// Builds the envelope shared by the frames that carry an id, with the id ahead of the payload. It
// returns by value and each caller stores the result in its own static, so it runs once per frame
// type.
template <typename F>
util::json::Record<F> id_and_payload(std::string name) {
  util::json::Record<F> record(std::move(name));
  record.required("id", &F::id).required("payload", &F::payload);
  return record;
}
}  // namespace

const util::json::Record<Client::Sheet>& json_record(util::json::Tag<Client::Sheet>) {
  static const auto record = id_and_payload<Client::Sheet>("Sheet");
  return record;
}
const util::json::Record<Client::SheetUpdate>& json_record(util::json::Tag<Client::SheetUpdate>) {
  static const auto record = id_and_payload<Client::SheetUpdate>("SheetUpdate");
  return record;
}
const util::json::Record<Client::CancelAllSheets>& json_record(
    util::json::Tag<Client::CancelAllSheets>) {
  static const auto record = id_and_payload<Client::CancelAllSheets>("CancelAllSheets");
  return record;
}
const util::json::Record<Client::GetSheet>& json_record(util::json::Tag<Client::GetSheet>) {
  static const auto record = id_and_payload<Client::GetSheet>("GetSheet");
  return record;
}
const util::json::Record<Client::GetAccount>& json_record(util::json::Tag<Client::GetAccount>) {
  static const auto record = id_and_payload<Client::GetAccount>("GetAccount");
  return record;
}
const util::json::Record<Client::Resume>& json_record(util::json::Tag<Client::Resume>) {
  static const auto record = id_and_payload<Client::Resume>("Resume");
  return record;
}
const util::json::Record<Client::Heartbeat>& json_record(util::json::Tag<Client::Heartbeat>) {
  // Lists the payload alone, in step with the check, which accepts a heartbeat before it looks at
  // any id.
  static const auto record = util::json::Record<Client::Heartbeat>("Heartbeat")
                                 .required("payload", &Client::Heartbeat::payload);
  return record;
}

const util::json::TaggedVariant<Client::Frame>& json_variant(util::json::Tag<Client::Frame>) {
  // The type texts pair with the alternatives of Client::Frame by position. Adding or moving a
  // frame kind means changing both lists alike, or frames would go out under the wrong type.
  static const auto variant =
      util::json::TaggedVariant<Client::Frame>("Client", "type",
                                               {"sheet", "sheet_update", "cancel_all_sheets",
                                                "get_sheet", "get_account", "resume", "heartbeat"});
  return variant;
}

}  // namespace exchange::protocol::wire
