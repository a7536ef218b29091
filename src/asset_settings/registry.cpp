/*
 * Serves settings documents from disk, where the file is the authority and last_read_ merely saves
 * parsing. load, save and observe_catalog enter locked() once and do their work through
 * load_locked; the file lock is not recursive, so code already inside must not call them. Both
 * writers load the current document, check the change, raise the revision by one and write the
 * result. The waiting review has a lock of its own, so slow file work does not hold it up.
 */
#include "asset_settings/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "asset_settings/commands/review.hpp"
#include "util/fs/read_file.hpp"
#include "util/sha256.hpp"

namespace asset_settings {
namespace {

util::Status unreadable() { return util::fail(kUnreadable); }

// The checks that keep a draft's read-only history: observed assets unchanged, no delisted asset
// added, no configured asset removed, the two new-asset caps and every pre-migration cap unchanged.
bool keeps_history(const Saved& current, const Saved& draft) {
  if (draft.observed_assets != current.observed_assets) return false;
  // A draft may take a symbol off the delisted set, which is how a relisted asset comes back, but
  // may not add one. With A and B delisted now, a draft with A alone passes and one with A and C
  // fails.
  if (!std::ranges::includes(current.delisted_assets, draft.delisted_assets)) return false;
  if (draft.new_custom_asset_max_size != current.new_custom_asset_max_size) return false;
  for (const auto& [symbol, entry] : current.assets) {
    if (!draft.assets.contains(symbol)) return false;
  }
  if (draft.new_asset_max_size != current.new_asset_max_size) return false;
  for (const auto& [symbol, entry] : draft.assets) {
    // The effective entry without the delisting, which touches only the flags.
    const Asset before = current.asset(symbol);
    if (entry.pre_migration_sheet_cap != before.pre_migration_sheet_cap ||
        entry.pre_migration_custom_cap != before.pre_migration_custom_cap) {
      return false;
    }
  }
  return true;
}

}  // namespace

FileWriter default_writer() {
  return [](const std::filesystem::path& target, std::string_view content) {
    return util::fs::atomic_write(target, content, "the asset settings");
  };
}

util::Status write(const std::filesystem::path& path, const Saved& saved,
                   const FileWriter& writer) {
  if (!saved.validate()) return unreadable();
  const auto folder = path.parent_path();
  if (folder.empty()) return unreadable();
  if (!util::fs::create_private_directory(folder, "the asset settings folder")) return unreadable();
  const std::string text = to_text(saved);
  // The same limit applies on reading, so a document that would be too large to load again is
  // refused before it replaces the old one.
  if (text.size() > kMaxFileBytes) return unreadable();
  const auto written = writer(path, text);
  if (!written && written.error().step != util::fs::WriteStep::sync_directory) return unreadable();
  return {};
}

Registry::Registry(std::filesystem::path data_directory, std::string mode, FileWriter writer)
    : data_directory_(std::move(data_directory)), mode_(std::move(mode)),
      writer_(std::move(writer)) {}

// Defined here because the header just declares Pending, and destroying the unique_ptr needs the
// complete type.
Registry::~Registry() = default;

util::Status Registry::put_pending(commands::Pending pending) {
  const std::lock_guard lock(pending_lock_);
  if (pending_broken_) return util::fail(kUnreadable);
  try {
    pending_ = std::make_unique<commands::Pending>(std::move(pending));
  } catch (...) {
    pending_broken_ = true;
    return util::fail(kUnreadable);
  }
  return {};
}

util::Result<std::unique_ptr<commands::Pending>> Registry::take_pending() {
  const std::lock_guard lock(pending_lock_);
  if (pending_broken_) return util::fail(kUnreadable);
  // Moving from a unique_ptr leaves it null, which is what empties the slot: a second take gets
  // null, so one review cannot be used twice.
  return std::move(pending_);
}

util::Result<std::filesystem::path> Registry::path(std::string_view account_id) const {
  if (account_id.empty() || account_id.size() > 128) return util::fail(kUnreadable);
  // Hashing gives a file name of fixed length and plain characters, whatever the account id
  // contains.
  return data_directory_ / "asset-settings" / mode_ / (util::sha256::hex(account_id) + ".json");
}

template <typename T, typename F>
util::Result<T> Registry::locked(F&& body) {
  const std::lock_guard lock(file_lock_);
  if (broken_) return util::fail(kUnreadable);
  try {
    // A refusal returned by the body passes through and leaves the registry usable; an exception
    // is what sets broken_.
    return body();
  } catch (...) {
    broken_ = true;
    return util::fail(kUnreadable);
  }
}

util::Result<Saved> Registry::load_locked(std::string_view account_id) {
  const auto target = path(account_id);
  if (!target) return std::unexpected(target.error());
  // The identity is taken before the read: a file replaced in between is read again next time.
  std::optional<FileIdentity> identity;
  struct stat info {};
  if (::stat(target->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    identity = FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                            static_cast<std::uint64_t>(info.st_size),  info.st_mtim.tv_sec,
                            info.st_mtim.tv_nsec,                      info.st_ctim.tv_sec,
                            info.st_ctim.tv_nsec};
    const auto held = last_read_.find(*target);
    if (held != last_read_.end() && held->second.identity == *identity) return held->second.saved;
  }
  // Dropped before reading, so that a failed read or an invalid document leaves no older copy
  // behind.
  last_read_.erase(*target);
  // One byte more than the limit is asked for, so that a file of exactly kMaxFileBytes can be told
  // from a longer one.
  const auto bytes = util::fs::read_at_most(*target, kMaxFileBytes + 1, "the asset settings");
  if (!bytes) return util::fail(kUnreadable);
  // An absent file starts the migration, while a read error has already returned above. Treating
  // an error as absence would write a migrated document over the user's settings.
  if (!*bytes) return migrate_locked(account_id, *target);
  if ((*bytes)->size() > kMaxFileBytes) return util::fail(kUnreadable);
  auto saved = from_text(**bytes);
  if (!saved || !saved->validate()) return util::fail(kUnreadable);
  if (identity) last_read_.insert_or_assign(*target, Read{*identity, *saved});
  return std::move(*saved);
}

util::Result<Saved> Registry::load(std::string_view account_id) {
  return locked<Saved>([&] { return load_locked(account_id); });
}

util::Result<Saved> Registry::save(std::string_view account_id, std::uint64_t expected_revision,
                                   Saved draft) {
  return locked<Saved>([&]() -> util::Result<Saved> {
    const auto current = load_locked(account_id);
    if (!current) return current;
    // The caller, the file and the draft must agree on the revision. With 4 in all three the save
    // goes on and stores 5; if another change has made the file 5, the draft is refused and cannot
    // undo that change.
    if (expected_revision != current->revision || expected_revision != draft.revision) {
      return util::fail("Asset settings changed. Review the latest values before saving.");
    }
    if (!keeps_history(*current, draft)) return util::fail("Pre-migration cap history is read-only");
    if (expected_revision >= kMaxRevision) return util::fail(kUnreadable);
    draft.revision = expected_revision + 1;
    if (!draft.validate()) return util::fail(kUnreadable);
    const auto target = path(account_id);
    if (!target) return std::unexpected(target.error());
    if (auto written = write(*target, draft, writer_); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // last_read_ is not updated here. The write put a new file in place, so the next load sees
    // another identity and reads it again.
    return draft;
  });
}

util::Result<Saved> Registry::observe_catalog(std::string_view account_id,
                                              const std::vector<std::string>& listed) {
  return locked<Saved>([&]() -> util::Result<Saved> {
    auto current = load_locked(account_id);
    if (!current) return current;
    const std::set<std::string_view> listing(listed.begin(), listed.end());
    Saved next = *current;
    // Both loops walk the current document while changing the copy. They add to the delisted set
    // and do not remove from it, so a symbol that is listed again stays delisted until a saved
    // draft takes it off. An empty listing marks all known assets as delisted, so callers must
    // pass the complete one.
    for (const auto& symbol : current->observed_assets) {
      if (!listing.contains(symbol)) next.delisted_assets.insert(symbol);
    }
    for (const auto& [symbol, entry] : current->assets) {
      if (!listing.contains(symbol)) next.delisted_assets.insert(symbol);
    }
    next.observed_assets.insert(listed.begin(), listed.end());
    if (next == *current) return current;
    if (current->revision >= kMaxRevision) return util::fail(kUnreadable);
    // The higher revision also makes drafts based on the earlier document stale, so save refuses
    // them.
    ++next.revision;
    if (!next.validate()) return util::fail(kUnreadable);
    const auto target = path(account_id);
    if (!target) return std::unexpected(target.error());
    if (auto written = write(*target, next, writer_); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return next;
  });
}

util::Result<Saved> Registry::acknowledge_migration(std::string_view account_id) {
  // load and save take the lock separately. A change made between them raises the revision, and
  // save then refuses instead of overwriting it.
  auto loaded = load(account_id);
  if (!loaded || loaded->migration_acknowledged) return loaded;
  Saved draft = *loaded;
  draft.migration_acknowledged = true;
  return save(account_id, loaded->revision, std::move(draft));
}

}  // namespace asset_settings
