#pragma once

// One exchange account's asset settings: asset by asset, whether the quote-sheet lane and the
// Make lane may quote it and up to which size, with the caps that applied before the document
// existed. A document that does not validate grants nothing.
//
// JSON (compact, keys in this order): schemaVersion, revision, quoteSheetsMode, newAssetMaxSize,
// newCustomAssetMaxSize, migrationAcknowledged, assets (symbol -> Asset, ascending), needsCapReview
// (stored order), observedAssets and delistedAssets (sets, ascending; empty when missing on read).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/workflow/hard_limits.hpp"
#include "assets/allowed_asset_mode.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace asset_settings {

// The one sentence of every failure to read, check or write an account's asset settings.
inline constexpr const char* kUnreadable =
    "Saved asset settings could not be read. Both quoting lanes remain blocked; original files are "
    "unchanged.";

inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kMaxAssets = 4096;
inline constexpr const char* kUncappedSheet = "9007199254740991";

// One configured asset. JSON keys in this order, all required.
struct Asset {
  bool quote_sheets = false;
  bool custom_quotes = false;
  std::string max_size;                 // cap text for both lanes
  std::string pre_migration_sheet_cap;  // never changed after creation
  std::string pre_migration_custom_cap;

  bool operator==(const Asset&) const = default;
};

struct Saved {
  std::uint8_t schema_version = 1;
  std::uint64_t revision = 0;
  assets::AllowedAssetMode quote_sheets_mode = assets::AllowedAssetMode::selected;
  std::string new_asset_max_size;
  std::string new_custom_asset_max_size;
  bool migration_acknowledged = false;
  std::map<std::string, Asset> assets;
  std::vector<std::string> needs_cap_review;
  std::set<std::string> observed_assets;
  std::set<std::string> delisted_assets;

  bool operator==(const Saved&) const = default;

  // Nothing, or kUnreadable.
  util::Status validate() const;

  // The effective entry of an asset: its own entry, or the defaults for an asset without one;
  // both flags false when the asset is delisted. Never fails.
  Asset asset(std::string_view symbol) const;
  // The custom-quote cap: the pre-migration custom cap while the asset awaits cap review,
  // otherwise its maxSize. Does not validate.
  std::string custom_cap(std::string_view symbol) const;
  // The whole part of the sheet cap, at most 2^53 - 1, as decimal text. For a valid document;
  // a cap text that is not a positive decimal gives kUnreadable.
  util::Result<std::string> sheet_cap(std::string_view symbol) const;
  // Whether the sheet lane may quote the asset. Does not validate.
  bool allows_sheet(std::string_view symbol) const;
  // Whether a custom quote of `size` (decimal text) may be published on the asset.
  bool allows_custom(std::string_view symbol, std::string_view size) const;
  // The sheet authority over the listed symbols (catalog order) as hard limits.
  util::Result<agent::workflow::HardLimits> sheet_limits(
      const std::vector<std::string>& listed) const;
  bool same_sheet_authority(const Saved& other) const;
  bool same_custom_authority(const Saved& other) const;

  bool awaits_cap_review(std::string_view symbol) const;
};

// A cap text: at most 32 characters, a positive exact decimal.
bool cap_text(std::string_view text);

const util::json::Record<Asset>& json_record(util::json::Tag<Asset>);
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

// The compact JSON text of a document (the file's content).
std::string to_text(const Saved& saved);
// Reads a document from text: shape only (unknown, missing or repeated keys refused); the
// reader's message on failure.
util::Result<Saved> from_text(std::string_view text);

}  // namespace asset_settings
