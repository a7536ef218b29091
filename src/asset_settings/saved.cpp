/*
 * Holds the rules that turn a settings document into what each lane may quote. asset() resolves a
 * symbol to its own entry or the defaults and applies delisting; the cap functions then choose
 * between the current cap and the pre-migration ones, depending on whether the symbol awaits cap
 * review. The permission checks, sheet_limits() and the two authority comparisons build on these.
 * Text passes through the JSON records at the end, and decoding does not run validate(), so
 * whoever reads a document must call it.
 */
#include "asset_settings/saved.hpp"

#include <algorithm>

#include "agent/rfq/policy/decimal.hpp"
#include "assets/tagged_mode.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace asset_settings {
namespace {

namespace decimal = agent::rfq::policy::decimal;

bool symbol_ok(std::string_view text) { return maker_risk::asset_symbol(text); }

// The whole part of a positive cap, at most 2^53 - 1; none for text that is not a positive
// decimal.
std::optional<std::uint64_t> whole_cap(std::string_view text) {
  const auto value = decimal::positive(text);
  if (!value) return std::nullopt;
  const auto whole = decimal::floor_u64(*value);
  // A whole part that does not fit or reaches the ceiling becomes the ceiling instead of an error.
  // Smaller values are cut down: "12.7" gives 12, and "0.4" gives 0, which is a valid result and
  // differs from none.
  if (!whole || *whole >= kMaxRevision) return kMaxRevision;
  return *whole;
}

using AssetMap = util::json::KeyedMapCodec<util::json::Codec<Asset>>;

}  // namespace

// Zero does not pass, so a lane is switched off by its flag and not by its cap.
bool cap_text(std::string_view text) {
  return text.size() <= 32 && decimal::positive(text).has_value();
}

bool Saved::awaits_cap_review(std::string_view symbol) const {
  return std::ranges::find(needs_cap_review, symbol) != needs_cap_review.end();
}

util::Status Saved::validate() const {
  const auto bad = [] { return util::fail(kUnreadable); };
  if (!cap_text(new_asset_max_size) || !cap_text(new_custom_asset_max_size)) return bad();
  if (schema_version != 1 || revision > kMaxRevision || assets.size() > kMaxAssets) return bad();
  if (needs_cap_review.size() > kMaxAssets || observed_assets.size() > kMaxAssets ||
      delisted_assets.size() > kMaxAssets) {
    return bad();
  }
  if (!std::ranges::all_of(observed_assets, symbol_ok) ||
      !std::ranges::all_of(delisted_assets, symbol_ok)) {
    return bad();
  }
  // This check must come before the last loop, whose assets.at() would throw for a symbol without
  // an entry.
  for (const auto& symbol : needs_cap_review) {
    if (!assets.contains(symbol)) return bad();
  }
  for (const auto& [symbol, entry] : assets) {
    if (!symbol_ok(symbol) || !cap_text(entry.max_size) ||
        !cap_text(entry.pre_migration_sheet_cap) || !cap_text(entry.pre_migration_custom_cap)) {
      return bad();
    }
  }
  std::set<std::string_view> seen;
  for (const auto& symbol : needs_cap_review) {
    if (!seen.insert(symbol).second) return bad();
  }
  // Cap review settles a conflict between two lanes, so both must be on for the asset. Under
  // allListed the sheet lane is on for all assets, so the entry's own sheet flag is not looked at.
  for (const auto& symbol : needs_cap_review) {
    const Asset& entry = assets.at(symbol);
    if (!entry.custom_quotes) return bad();
    if (quote_sheets_mode == assets::AllowedAssetMode::selected && !entry.quote_sheets) return bad();
  }
  return {};
}

// Returns a copy, so callers can neither change the document through it nor create an entry by
// asking. A symbol without an entry has custom quotes off, and sheets on just under allListed.
Asset Saved::asset(std::string_view symbol) const {
  Asset out;
  if (const auto found = assets.find(std::string(symbol)); found != assets.end()) {
    out = found->second;
  } else {
    out.max_size = new_asset_max_size;
    out.pre_migration_sheet_cap = kUncappedSheet;
    out.pre_migration_custom_cap = new_custom_asset_max_size;
    out.quote_sheets = quote_sheets_mode == assets::AllowedAssetMode::allListed;
    out.custom_quotes = false;
  }
  // Applied last, so that delisting overrides both a stored entry and the defaults. The caps stay
  // as they were, which the registry's history check relies on.
  if (delisted_assets.contains(std::string(symbol))) {
    out.quote_sheets = false;
    out.custom_quotes = false;
  }
  return out;
}

// While a symbol awaits review the lanes keep separate caps. With old caps of 100 for sheets and
// 40.5 for custom quotes and a max_size of 40, this gives "40.5" and sheet_cap gives "100"; once
// the review mark is gone both give "40".
std::string Saved::custom_cap(std::string_view symbol) const {
  const Asset entry = asset(symbol);
  return awaits_cap_review(symbol) ? entry.pre_migration_custom_cap : entry.max_size;
}

util::Result<std::string> Saved::sheet_cap(std::string_view symbol) const {
  const Asset entry = asset(symbol);
  const auto whole =
      whole_cap(awaits_cap_review(symbol) ? entry.pre_migration_sheet_cap : entry.max_size);
  if (!whole) return util::fail(kUnreadable);
  return std::to_string(*whole);
}

bool Saved::allows_sheet(std::string_view symbol) const {
  // Must come before the mode check, because allListed would otherwise let a delisted symbol
  // through.
  if (delisted_assets.contains(std::string(symbol))) return false;
  if (quote_sheets_mode == assets::AllowedAssetMode::allListed) return true;
  return asset(symbol).quote_sheets;
}

bool Saved::allows_custom(std::string_view symbol, std::string_view size) const {
  // An invalid document permits nothing, even if this symbol's own entry is sound. Delisted
  // symbols fail at the next check, because asset() clears their flag. A size equal to the cap is
  // allowed, and one that does not parse is refused.
  if (!validate()) return false;
  if (!asset(symbol).custom_quotes) return false;
  const auto wanted = decimal::positive(size);
  const auto cap = decimal::positive(custom_cap(symbol));
  return wanted && cap && *wanted <= *cap;
}

// Covers just the listed symbols, in their order; configured assets outside the listing are left
// out. For example, under allListed with caps of 10.5 for A and 0.4 for B, the result allows A up
// to 10 and its mode becomes selected.
util::Result<agent::workflow::HardLimits> Saved::sheet_limits(
    const std::vector<std::string>& listed) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  agent::workflow::HardLimits limits;
  limits.allowed_asset_mode = quote_sheets_mode;
  bool delisted_listed = false;
  for (const auto& symbol : listed) {
    if (delisted_assets.contains(symbol)) {
      delisted_listed = true;
      continue;
    }
    const Asset entry = asset(symbol);
    const auto cap =
        whole_cap(awaits_cap_review(symbol) ? entry.pre_migration_sheet_cap : entry.max_size);
    if (!cap) return util::fail(kUnreadable);
    if (*cap >= 1 && (quote_sheets_mode == assets::AllowedAssetMode::allListed ||
                      entry.quote_sheets)) {
      limits.allowed_assets.push_back(symbol);
      limits.max_sizes[symbol] = *cap;
    } else if (*cap == 0 && quote_sheets_mode == assets::AllowedAssetMode::allListed) {
      // Sheet limits are whole numbers, so a cap below 1 leaves nothing to quote. Leaving the
      // symbol out is not enough under allListed, which admits assets without consulting the list,
      // so the mode narrows to selected.
      limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
    }
  }
  if (auto valid = limits.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // A delisted symbol that is listed again would likewise come back through allListed, so its
  // presence in the listing also forces selected.
  if (delisted_listed) limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  return limits;
}

namespace {

// Every symbol that has an entry in either document, ascending.
std::set<std::string> configured_in(const Saved& a, const Saved& b) {
  std::set<std::string> out;
  for (const auto& [symbol, entry] : a.assets) out.insert(symbol);
  for (const auto& [symbol, entry] : b.assets) out.insert(symbol);
  return out;
}

// Under allListed this is true even for a delisted symbol. The comparison below has by then
// required equal delisted sets, so such a symbol counts the same on both sides.
bool sheet_enabled(const Saved& saved, const std::string& symbol) {
  return saved.quote_sheets_mode == assets::AllowedAssetMode::allListed ||
         saved.asset(symbol).quote_sheets;
}

}  // namespace

// Answers false when either document is invalid, so a caller treats the authority as changed.
bool Saved::same_sheet_authority(const Saved& other) const {
  if (!validate() || !other.validate()) return false;
  if (quote_sheets_mode != other.quote_sheets_mode) return false;
  // This is the cap of assets without an entry, which the loop below does not visit.
  if (new_asset_max_size != other.new_asset_max_size) return false;
  if (delisted_assets != other.delisted_assets) return false;
  for (const auto& symbol : configured_in(*this, other)) {
    const bool mine = sheet_enabled(*this, symbol);
    if (mine != sheet_enabled(other, symbol)) return false;
    // Caps are compared as whole numbers, as the sheets use them: 10.2 and 10.9 both give "10" and
    // count as no change. Caps of a lane that is off in both documents are ignored.
    if (mine && sheet_cap(symbol) != other.sheet_cap(symbol)) return false;
  }
  return true;
}

// The new-custom-asset cap is not compared, because an asset without an entry has custom quotes
// off and so gains nothing from it.
bool Saved::same_custom_authority(const Saved& other) const {
  if (!validate() || !other.validate()) return false;
  if (delisted_assets != other.delisted_assets) return false;
  for (const auto& symbol : configured_in(*this, other)) {
    const bool mine = asset(symbol).custom_quotes;
    if (mine != other.asset(symbol).custom_quotes) return false;
    if (!mine) continue;
    // Parsed values are compared, fractions included, so a different spelling of the same number
    // is no change, while 10.2 against 10.9 is one.
    const auto a = decimal::positive(custom_cap(symbol));
    const auto b = decimal::positive(other.custom_cap(symbol));
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

const util::json::Record<Asset>& json_record(util::json::Tag<Asset>) {
  static const auto record = util::json::Record<Asset>("Asset")
                                 .required("quoteSheets", &Asset::quote_sheets)
                                 .required("customQuotes", &Asset::custom_quotes)
                                 .required("maxSize", &Asset::max_size)
                                 .required("preMigrationSheetCap", &Asset::pre_migration_sheet_cap)
                                 .required("preMigrationCustomCap", &Asset::pre_migration_custom_cap);
  return record;
}

const util::json::Record<Saved>& json_record(util::json::Tag<Saved>) {
  // Built once, on first use, and then shared by reference. A text without observedAssets or
  // delistedAssets still decodes, while the other keys must be present.
  static const auto record =
      util::json::Record<Saved>("Saved")
          .required("schemaVersion", &Saved::schema_version)
          .required("revision", &Saved::revision)
          .required<assets::TaggedModeCodec>("quoteSheetsMode", &Saved::quote_sheets_mode)
          .required("newAssetMaxSize", &Saved::new_asset_max_size)
          .required("newCustomAssetMaxSize", &Saved::new_custom_asset_max_size)
          .required("migrationAcknowledged", &Saved::migration_acknowledged)
          .required<AssetMap>("assets", &Saved::assets)
          .required("needsCapReview", &Saved::needs_cap_review)
          .defaulted("observedAssets", &Saved::observed_assets)
          .defaulted("delistedAssets", &Saved::delisted_assets);
  return record;
}

std::string to_text(const Saved& saved) { return util::json::to_text(saved); }

util::Result<Saved> from_text(std::string_view text) {
  return util::json::decode_text<Saved>(text);
}

}  // namespace asset_settings
