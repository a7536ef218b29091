/*
 * Reads the quoting sheet the exchange holds for the account, the answers to sheet updates,
 * resumes and cancels, and the pages of sheet history. A snapshot is taken in two steps: its
 * record reads the outer members, then sheet checks the model and lifetime and decodes the assets
 * into the program's own Asset values. The update and resume answers are variants selected by
 * their "status" member, while a cancel answer is a plain record read straight from a response
 * body. Failures in sheet and read_cancel_ack are reduced to the same invalid-message text.
 */
#include "exchange/protocol/wire/sheet.hpp"

#include <utility>

#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/wire/asset_name.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// Works for every status because all three alternatives carry an update_id, so an answer can be
// matched to its update before its outcome is looked at. A new alternative without that member
// would not compile here.
std::uint64_t SheetAck::update_id() const {
  return std::visit([](const auto& ack) { return ack.update_id; }, status);
}

// Uses only the sheet member of the snapshot; ids, version and expiry are left for the caller to
// judge.
util::Result<std::vector<Asset>> sheet(const SheetSnapshot& snapshot) {
  const auto refuse = [] { return util::fail(std::string(kInvalidMessage)); };
  std::vector<Asset> out;
  // No sheet is a valid state and succeeds with an empty list. A sheet whose entries were all left
  // out gives the same result, so a caller that must tell the two apart has to look at
  // snapshot.sheet.
  if (!snapshot.sheet) return out;
  const ServerSheet& live = *snapshot.sheet;
  // Only this one model name is accepted, because the grid built below has its fixed set of
  // horizons. The lifetime limits are inclusive: 1 and 60 pass, 0 and 61 are refused.
  if (live.model != "std-v1" || live.ttl_s < 1 || live.ttl_s > 60) return refuse();
  // Entries whose name is not an asset name are left out; the rest are read in name order.
  using Entries = util::json::KeyedMapCodec<
      util::json::Codec<ServerParams>, AssetNameKey,
      util::json::MapRules{util::json::Repeats::keep_last, util::json::BadKeys::skip}>;
  // The assets are decoded here and not with the ServerSheet record, so the rules for bad names
  // and repeats apply at this point. A name that comes twice yields one entry, with the later
  // parameters.
  auto entries = util::json::decode<Entries::value_type, Entries>(live.assets);
  // When the decoding fails, the whole sheet is refused; no partial list is returned.
  if (!entries) return refuse();
  for (auto& [name, params] : *entries) {
    const ServerVol& v = params.vol;
    Asset asset;
    // The six values are matched by position, from the shortest horizon to the longest. Swapping
    // two of them could still compile and would put a volatility under the wrong horizon.
    asset.vol = VolGrid{v.m1, v.m5, v.m15, v.h1, v.h4, v.d1};
    asset.edge = params.edge;
    asset.max_size = params.max_size;
    // The symbol is taken from the map key, as the parameters do not hold the asset's name.
    asset.symbol = name.str();
    out.push_back(std::move(asset));
  }
  return out;
}

// Takes the raw text of a body, unlike sheet, which starts from a snapshot already read. The
// decoder's own error is dropped, so a caller cannot tell broken JSON from a missing member.
util::Result<CancelAck> read_cancel_ack(std::string_view body) {
  auto read = util::json::decode_text<CancelAck>(body);
  if (!read) return util::fail(std::string(kInvalidMessage));
  // Reached only after the failure test above, so there is a value to move out.
  return std::move(*read);
}

// The JSON names start with a digit and cannot be C++ identifiers, so the fields turn them round:
// "15m" is read into m15.
const util::json::Record<ServerVol>& json_record(util::json::Tag<ServerVol>) {
  static const auto record = util::json::Record<ServerVol>("ServerVol")
                                 .required("1m", &ServerVol::m1)
                                 .required("5m", &ServerVol::m5)
                                 .required("15m", &ServerVol::m15)
                                 .required("1h", &ServerVol::h1)
                                 .required("4h", &ServerVol::h4)
                                 .required("1d", &ServerVol::d1)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// All three members are required for each asset: an entry without an edge or a size is not filled
// in with defaults.
const util::json::Record<ServerParams>& json_record(util::json::Tag<ServerParams>) {
  static const auto record = util::json::Record<ServerParams>("ServerParams")
                                 .required("vol", &ServerParams::vol)
                                 .required("edge", &ServerParams::edge)
                                 .required("max_size", &ServerParams::max_size)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// Reads the model and the lifetime as sent; their limits are applied in sheet, so a ServerSheet
// that was merely read may still hold values that sheet refuses.
const util::json::Record<ServerSheet>& json_record(util::json::Tag<ServerSheet>) {
  static const auto record = util::json::Record<ServerSheet>("ServerSheet")
                                 .required("model", &ServerSheet::model)
                                 .required("ttl_s", &ServerSheet::ttl_s)
                                 .required("assets", &ServerSheet::assets)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// Every member is optional, so an empty object is a readable snapshot and stands for an account
// with no sheet. For the same reason a successful read says little about the content, and each
// member has to be tested before use.
const util::json::Record<SheetSnapshot>& json_record(util::json::Tag<SheetSnapshot>) {
  static const auto record = util::json::Record<SheetSnapshot>("SheetSnapshot")
                                 .optional("sheet_id", &SheetSnapshot::sheet_id)
                                 .optional("sheet", &SheetSnapshot::sheet)
                                 .optional("last_update_id", &SheetSnapshot::last_update_id)
                                 .optional("api_key_id", &SheetSnapshot::api_key_id)
                                 .optional("version", &SheetSnapshot::version)
                                 .optional("updated_at", &SheetSnapshot::updated_at)
                                 .optional("expires_at", &SheetSnapshot::expires_at)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// version and updated_at may be missing even on an accepted update, while the sheet's id and
// expiry are certain to be there.
const util::json::Record<SheetAck::Accepted>& json_record(util::json::Tag<SheetAck::Accepted>) {
  static const auto record = util::json::Record<SheetAck::Accepted>("Accepted")
                                 .required("update_id", &SheetAck::Accepted::update_id)
                                 .required("sheet_id", &SheetAck::Accepted::sheet_id)
                                 .required("expires_at", &SheetAck::Accepted::expires_at)
                                 .optional("version", &SheetAck::Accepted::version)
                                 .optional("updated_at", &SheetAck::Accepted::updated_at)
                                 .skip_unknown();
  return record;
}

// Still brings an expires_at, so the expiry can be taken from this answer just as from an accepted
// one.
const util::json::Record<SheetAck::Unchanged>& json_record(util::json::Tag<SheetAck::Unchanged>) {
  static const auto record = util::json::Record<SheetAck::Unchanged>("Unchanged")
                                 .required("update_id", &SheetAck::Unchanged::update_id)
                                 .required("sheet_id", &SheetAck::Unchanged::sheet_id)
                                 .required("expires_at", &SheetAck::Unchanged::expires_at)
                                 .skip_unknown();
  return record;
}

// Holds no sheet_id or expiry, so code that handles a refused update has only the update's id and
// the error to work with.
const util::json::Record<SheetAck::Error>& json_record(util::json::Tag<SheetAck::Error>) {
  static const auto record = util::json::Record<SheetAck::Error>("Error")
                                 .required("update_id", &SheetAck::Error::update_id)
                                 .required("error", &SheetAck::Error::error)
                                 .skip_unknown();
  return record;
}

// Names and alternatives are matched by position, so this list has to follow the order of the
// types in SheetAck::Status.
const util::json::TaggedVariant<SheetAck::Status>& json_variant(util::json::Tag<SheetAck::Status>) {
  static const auto variant = util::json::TaggedVariant<SheetAck::Status>(
      "SheetAck", "status", {"accepted", "unchanged", "error"});
  return variant;
}

const util::json::Record<ResumeAck::Ready>& json_record(util::json::Tag<ResumeAck::Ready>) {
  static const auto record = util::json::Record<ResumeAck::Ready>("Ready")
                                 .required("cursor", &ResumeAck::Ready::cursor)
                                 .required("retention_ms", &ResumeAck::Ready::retention_ms)
                                 .skip_unknown();
  return record;
}

// Has the same JSON name as the error of a sheet update but is a different type: it carries no
// update_id.
const util::json::Record<ResumeAck::Error>& json_record(util::json::Tag<ResumeAck::Error>) {
  static const auto record = util::json::Record<ResumeAck::Error>("Error")
                                 .required("error", &ResumeAck::Error::error)
                                 .skip_unknown();
  return record;
}

// The same "status" member as in SheetAck, with its own set of names; here too their order has to
// follow ResumeAck::Status.
const util::json::TaggedVariant<ResumeAck::Status>& json_variant(
    util::json::Tag<ResumeAck::Status>) {
  static const auto variant =
      util::json::TaggedVariant<ResumeAck::Status>("ResumeAck", "status", {"ready", "error"});
  return variant;
}

// Both members are required, so a body that leaves out the count is refused by read_cancel_ack and
// not taken as zero cancelled.
const util::json::Record<CancelAck>& json_record(util::json::Tag<CancelAck>) {
  static const auto record = util::json::Record<CancelAck>("CancelAck")
                                 .required("cancelled_count", &CancelAck::cancelled_count)
                                 .required("update_id", &CancelAck::update_id)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// Only the reason may be missing. Reading an item does not run the checks of sheet, so an old
// entry is not refused for its model or lifetime.
const util::json::Record<SheetHistoryItem>& json_record(util::json::Tag<SheetHistoryItem>) {
  static const auto record = util::json::Record<SheetHistoryItem>("SheetHistoryItem")
                                 .required("api_key_id", &SheetHistoryItem::api_key_id)
                                 .required("key_name", &SheetHistoryItem::key_name)
                                 .required("version", &SheetHistoryItem::version)
                                 .required("sheet", &SheetHistoryItem::sheet)
                                 .optional("reason", &SheetHistoryItem::reason)
                                 .required("created_at", &SheetHistoryItem::created_at)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// Has no head or snapshot cursor, unlike the event history and positions pages; next_cursor alone
// leads on to further items.
const util::json::Record<SheetHistoryPage>& json_record(util::json::Tag<SheetHistoryPage>) {
  static const auto record = util::json::Record<SheetHistoryPage>("SheetHistoryPage")
                                 .required("account_id", &SheetHistoryPage::account_id)
                                 .required("as_of", &SheetHistoryPage::as_of)
                                 .required("items", &SheetHistoryPage::items)
                                 .optional("next_cursor", &SheetHistoryPage::next_cursor)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
