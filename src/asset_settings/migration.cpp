// Building an account's first asset settings from the older agent hard limits and Make limits.

#include <set>

#include "agent/rfq/policy/decimal.hpp"
#include "agent/workflow/asset_migration.hpp"
#include "asset_settings/migration.hpp"
#include "asset_settings/registry.hpp"
#include "lane_b/make/asset_migration.hpp"
#include "util/sha256.hpp"

namespace asset_settings {

// Works on the union of all symbols the old limits name and gives each one entry. Any cap that
// cannot be read fails the whole migration, so no partly built document comes out.
util::Result<Saved> migrated(const agent::workflow::HardLimits& sheet_limits,
                             const lane_b::make::types::MakeLimits& custom_limits) {
  namespace decimal = agent::rfq::policy::decimal;
  const auto* sheet = &sheet_limits;
  const auto* custom = &custom_limits;
  if (auto valid = sheet->validate(); !valid) return std::unexpected(std::move(valid.error()));
  const auto make_cap = decimal::positive(custom->max_size);
  if (!make_cap) return util::fail(kUnreadable);

  // Old limits without a mode count as selected, so just the assets they name get quote sheets.
  const auto mode = sheet->allowed_asset_mode.value_or(assets::AllowedAssetMode::selected);
  Saved saved;
  saved.schema_version = 1;
  saved.revision = 0;
  saved.quote_sheets_mode = mode;
  saved.new_asset_max_size = kUncappedSheet;
  saved.new_custom_asset_max_size = custom->max_size;
  saved.migration_acknowledged = false;

  std::set<std::string> symbols(custom->allowed_assets.begin(), custom->allowed_assets.end());
  symbols.insert(sheet->allowed_assets.begin(), sheet->allowed_assets.end());
  // A symbol may have an old cap without being allowed. It gets an entry too, so that its cap is
  // kept as history.
  for (const auto& [symbol, size] : sheet->max_sizes) symbols.insert(symbol);
  const std::set<std::string> sheet_allowed(sheet->allowed_assets.begin(),
                                            sheet->allowed_assets.end());
  const std::set<std::string> custom_allowed(custom->allowed_assets.begin(),
                                             custom->allowed_assets.end());
  for (const auto& symbol : symbols) {
    Asset entry;
    entry.quote_sheets =
        mode == assets::AllowedAssetMode::allListed || sheet_allowed.contains(symbol);
    entry.custom_quotes = custom_allowed.contains(symbol);
    const auto size = sheet->max_sizes.find(symbol);
    const std::string sheet_cap =
        size != sheet->max_sizes.end() ? std::to_string(size->second) : kUncappedSheet;
    const auto sheet_value = decimal::positive(sheet_cap);
    if (!sheet_value) return util::fail(kUnreadable);
    // With sheets off there is no conflict: the Make cap is taken over exactly when custom quotes
    // are on, else the sheet cap is kept.
    if (!entry.quote_sheets) {
      entry.max_size = entry.custom_quotes ? custom->max_size : sheet_cap;
    } else if (entry.custom_quotes && *sheet_value != *make_cap) {
      // The lower cap wins, rounded down to a whole number but not below 1, since a cap of 0 would
      // not validate. Sheet 100 and Make 40.5 give "40"; sheet 100 and Make 0.5 give "1". While
      // the symbol awaits cap review, the two pre-migration caps apply in place of this one.
      const auto whole = decimal::floor_u64(std::min(*sheet_value, *make_cap));
      if (!whole) return util::fail(kUnreadable);
      entry.max_size = std::to_string(std::max<std::uint64_t>(*whole, 1));
      saved.needs_cap_review.push_back(symbol);
    } else {
      entry.max_size = sheet_cap;
    }
    entry.pre_migration_sheet_cap = sheet_cap;
    entry.pre_migration_custom_cap = custom->max_size;
    saved.assets.emplace(symbol, std::move(entry));
  }
  if (!saved.validate()) return util::fail(kUnreadable);
  return saved;
}

// Runs inside load_locked, so the file lock is already held. Both older files carry the same
// hashed name as the new one, in their own folders. The document is returned after it has been
// written; if the write fails, the caller gets the error, and a later load that still finds no
// file migrates again.
util::Result<Saved> Registry::migrate_locked(std::string_view account_id,
                                             const std::filesystem::path& target) {
  const std::string file_name = util::sha256::hex(account_id) + ".json";
  const auto sheet = agent::workflow::asset_migration_limits(data_directory_ / "agent-workflows" /
                                                             mode_ / file_name);
  if (!sheet) return std::unexpected(sheet.error());
  const auto custom =
      lane_b::make::asset_migration_limits(data_directory_ / "lane-b-make" / mode_ / file_name);
  if (!custom) return std::unexpected(custom.error());
  auto saved = migrated(*sheet, *custom);
  if (!saved) return saved;
  if (auto written = write(target, *saved, writer_); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return saved;
}

}  // namespace asset_settings
