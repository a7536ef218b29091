/*
 * Keeps the labelled accounts in a JSON file next to the storage folder, and gives each account a
 * private home directory inside that folder. Loading accepts or refuses the list as a whole.
 * Changes are made on a copy, which is saved and only then put in place, so a failed save leaves
 * the list in memory unchanged. Detections live in memory only, keyed by account id. Nothing here
 * takes a lock, so callers that share a Registry must serialise their calls, as AgentControl does
 * with its accounts mutex.
 */
#include "agent/accounts/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/ids.hpp"
#include "util/json/json.hpp"
#include "util/text/utf8.hpp"

namespace agent::accounts {
namespace {

namespace fs = std::filesystem;
using detection::CliKind;

constexpr const char* kBadLabel = "Use an account label of 1 to 64 characters";

// The code points with Unicode's White_Space property, so that a label is trimmed of no-break and
// ideographic spaces as well as ASCII ones.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view folder_name(CliKind kind) { return kind == CliKind::codex ? "codex" : "claude"; }

// The list sits beside the folder, not in it: storage "/data/accounts" gives
// "/data/accounts.json". An extension already on the folder name would be replaced.
fs::path registry_file(const fs::path& storage) {
  fs::path file = storage;
  file.replace_extension("json");
  return file;
}

}  // namespace

// Exactly 32 lower-case hex digits. This shuts out "default" as well as slashes and dots, so an
// accepted id can serve as a single folder name.
bool is_hex_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Returns the text without white space at its ends, or one fixed sentence for every kind of
// refusal. White space inside the label is kept unless it is a control character.
util::Result<std::string> label(std::string_view text) {
  if (!util::text::is_valid_utf8(text)) return util::fail(kBadLabel);
  // The limit of 64 counts code points, not bytes: 64 two-byte letters make 128 bytes and are
  // accepted. The offsets lead back from code points to bytes.
  std::vector<std::pair<std::size_t, char32_t>> points;  // byte offset, code point
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::text::decode_at(text, i);
    points.emplace_back(i, sequence.code_point);
    i += sequence.length;
  }
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && white_space(points[first].second)) ++first;
  while (last > first && white_space(points[last - 1].second)) --last;
  // Equal bounds mean that the text was empty or all white space.
  if (first == last || last - first > 64) return util::fail(kBadLabel);
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = points[i].second;
    // Runs after trimming, so a tab at either end is dropped while a tab between two letters
    // refuses the label.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return util::fail(kBadLabel);
  }
  const std::size_t begin = points[first].first;
  // The end is the offset of the first trimmed point, or the text's size if nothing was trimmed
  // there. For a space, a two-byte letter and a space, the offsets are 0, 1 and 3, so bytes 1 to 3
  // are cut out, which is the letter alone.
  const std::size_t end = last == points.size() ? text.size() : points[last].first;
  return std::string(text.substr(begin, end - begin));
}

// Creates the directory, or accepts one that exists, and leaves it with mode 0700. lstat makes a
// symbolic link fail even if it points to a directory. Only the last component is created, so the
// parent must exist.
util::Status private_dir(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return util::fail("Could not inspect account storage");
    if (::mkdir(path.c_str(), 0700) != 0) return util::fail("Could not create account storage");
  } else if (!S_ISDIR(entry.st_mode)) {
    return util::fail("Agent account storage must be a real directory");
  }
  // Needed for a directory that was already there, perhaps with wider permissions.
  if (::chmod(path.c_str(), 0700) != 0) return util::fail("Could not protect account storage");
  return {};
}

// The record is built on the first call and shared afterwards. All three fields are required, so a
// stored account that lacks one makes load refuse the whole list.
const util::json::Record<Account>& json_record(util::json::Tag<Account>) {
  static const auto record = util::json::Record<Account>("Account")
                                 .required("id", &Account::id)
                                 .required("kind", &Account::kind)
                                 .required("label", &Account::label);
  return record;
}

const util::json::Record<View>& json_record(util::json::Tag<View>) {
  static const auto record = util::json::Record<View>("View")
                                 .required("id", &View::id)
                                 .required("kind", &View::kind)
                                 .required("label", &View::label)
                                 .required("isDefault", &View::is_default)
                                 .optional("email", &View::email)
                                 .optional("cliPath", &View::cli_path)
                                 .required("version", &View::version)
                                 .required("authStatus", &View::auth_status)
                                 .required("ready", &View::ready)
                                 .optional("lastHealthCheckAt", &View::last_health_check_at)
                                 .required("message", &View::message);
  return record;
}

const util::json::Record<Capability>& json_record(util::json::Tag<Capability>) {
  static const auto record = util::json::Record<Capability>("Capability")
                                 .required("kind", &Capability::kind)
                                 .required("canAdd", &Capability::can_add)
                                 .optional("reason", &Capability::reason)
                                 .required("maxAccounts", &Capability::max_accounts);
  return record;
}

View View::make(std::string id, CliKind kind, std::string label,
                const std::optional<detection::DetectedCli>& detection,
                std::optional<std::uint64_t> last_check) {
  View view;
  // Must come before the move below, which leaves id without a dependable value.
  view.is_default = id == "default";
  view.id = std::move(id);
  view.kind = kind;
  view.label = std::move(label);
  view.last_health_check_at = last_check;
  if (detection) {
    // A path may hold bytes that are not valid UTF-8, while the view is written out as JSON text.
    if (detection->path) view.cli_path = util::text::well_formed(detection->path->string());
    view.version = detection->version;
    view.auth_status = detection->auth_status;
    view.ready = detection->signed_in && detection->test_verified;
    view.message = detection->message;
  } else {
    view.message = "Check this account's local CLI sign-in status";
  }
  return view;
}

// Both kinds start as refused with a reason, and only Codex can be opened. The first Codex entry
// decides: if it is missing on disk or has another version, a later audited entry does not count.
std::vector<Capability> capabilities(const std::vector<detection::DetectedCli>& detected) {
  Capability claude{CliKind::claude, false, kClaudeUnavailable, 5};
  Capability codex{CliKind::codex, false, kCodexNotAudited, 5};
  const auto first = std::ranges::find_if(
      detected, [](const detection::DetectedCli& cli) { return cli.kind == CliKind::codex; });
  if (first != detected.end() && first->found && first->version == kAuditedCodex) {
    codex.can_add = true;
    codex.reason.reset();
  }
  return {claude, codex};
}

// Always returns a registry. A missing file gives an empty one without an error; a file that
// cannot be used gives an empty one with load_error_ set, which makes add refuse, so the
// unreadable file is not overwritten by a new list.
Registry Registry::load(const fs::path& storage) {
  Registry registry;
  registry.storage_ = storage;
  const auto fail = [&](const char* sentence) {
    registry.accounts_.clear();
    registry.load_error_ = sentence;
    return registry;
  };
  // Reads one byte more than allowed, so that a file of exactly the limit can be told from a
  // longer one.
  const auto bytes = util::fs::read_at_most(registry_file(storage), kMaxFileBytes + 1,
                                            "the account labels");
  if (!bytes) return fail("Account labels could not be read");
  if (!*bytes) return registry;
  if ((*bytes)->size() > kMaxFileBytes) return fail("Account labels are too large");
  auto accounts = util::json::decode_text<std::vector<Account>>(**bytes);
  if (!accounts || accounts->size() > kMaxRecords) return fail("Account labels are invalid");
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    const Account& account = (*accounts)[i];
    const auto same_kind = std::ranges::count_if(
        *accounts, [&](const Account& other) { return other.kind == account.kind; });
    // Looks only at earlier entries, so an entry does not match itself and the second of two equal
    // ids is caught.
    const bool repeated = std::any_of(accounts->begin(), accounts->begin() + i,
                                      [&](const Account& other) { return other.id == account.id; });
    // label serves only as a test here; the stored text is kept as it is, not trimmed.
    if (!is_hex_id(account.id) || !label(account.label) || repeated ||
        static_cast<std::size_t>(same_kind) > kMaxPerKind) {
      return fail("Account labels are invalid");
    }
  }
  registry.accounts_ = std::move(*accounts);
  return registry;
}

util::Status Registry::save(const std::vector<Account>& accounts) const {
  // A bare relative name has an empty parent, and the root is its own parent; neither leaves a
  // place beside the folder for the file.
  if (!storage_ || storage_->parent_path().empty() || storage_->parent_path() == *storage_) {
    return util::fail("Account storage is unavailable");
  }
  const auto written =
      util::fs::atomic_write(registry_file(*storage_), util::json::to_text(accounts),
                             "the account labels");
  if (!written) return util::fail("Could not save account labels");
  return {};
}

// The pointer leads into accounts_ and is valid only until add, rename or remove replaces the
// list.
const Account* Registry::find(std::string_view id) const {
  const auto found =
      std::ranges::find_if(accounts_, [&](const Account& account) { return account.id == id; });
  return found == accounts_.end() ? nullptr : &*found;
}

// Checks the CLI, the label and the account count before it touches the disk, then creates the
// storage, kind and home folders from the outside in. The account joins the list in memory only
// once its home exists and the list is saved.
util::Result<Account> Registry::add(CliKind kind, std::string_view label_text,
                                    const std::optional<detection::DetectedCli>& detection) {
  if (kind == CliKind::claude) return util::fail(kClaudeUnavailable);
  if (!detection || !detection->found || detection->version != kAuditedCodex) {
    return util::fail(kCodexNotAudited);
  }
  if (load_error_) return util::fail("Repair unreadable account labels before adding an account");
  auto accepted = label(label_text);
  if (!accepted) return std::unexpected(accepted.error());
  const auto of_kind =
      std::ranges::count_if(accounts_, [&](const Account& account) { return account.kind == kind; });
  if (static_cast<std::size_t>(of_kind) >= kMaxPerKind) {
    return util::fail("Five accounts are already configured for this agent");
  }
  if (!storage_) return util::fail("Account storage is unavailable");
  if (!storage_->is_absolute()) return util::fail("Account storage must be an absolute path");
  if (auto made = private_dir(*storage_); !made) return std::unexpected(made.error());
  const fs::path kind_folder = *storage_ / folder_name(kind);
  if (auto made = private_dir(kind_folder); !made) return std::unexpected(made.error());
  const auto id = util::ids::local_id();
  if (!id) return util::fail("Could not create an account ID");
  const fs::path home = kind_folder / *id;
  // Called directly because private_dir would accept an existing directory, and a new account must
  // not take over another one's home.
  if (::mkdir(home.c_str(), 0700) != 0) return util::fail("Could not create account storage");
  if (auto made = private_dir(home); !made) return std::unexpected(made.error());
  Account account{*id, kind, std::move(*accepted)};
  auto next = accounts_;
  next.push_back(account);
  if (auto saved = save(next); !saved) {
    std::error_code ignored;
    // Plain remove deletes only an empty directory, so undoing a failed save cannot take any
    // content with it.
    fs::remove(home, ignored);
    return std::unexpected(saved.error());
  }
  accounts_ = std::move(next);
  return account;
}

// The home folder is named by id, so a new label moves nothing on disk.
util::Status Registry::rename(std::string_view id, std::string_view label_text) {
  auto accepted = label(label_text);
  if (!accepted) return std::unexpected(accepted.error());
  auto next = accounts_;
  const auto found =
      std::ranges::find_if(next, [&](const Account& account) { return account.id == id; });
  if (found == next.end()) return util::fail("Account unavailable");
  found->label = std::move(*accepted);
  if (auto saved = save(next); !saved) return saved;
  accounts_ = std::move(next);
  return {};
}

// Deletes the home first and the list entry second. If the save fails, the account stays listed
// without a home, and a later call can finish the removal through the ENOENT branch.
util::Status Registry::remove(std::string_view id, bool confirmed) {
  if (!confirmed) return util::fail("Confirm removing this account and its local CLI directory");
  const Account* account = find(id);
  if (account == nullptr) {
    return util::fail("Account unavailable; the Default account cannot be removed");
  }
  // scope_path is used because scope validates the home as present, which would block the removal
  // of an account whose directory is already gone.
  const auto scope = scope_path(id, account->kind);
  if (!scope) return std::unexpected(scope.error());
  struct stat entry {};
  if (::lstat(scope->home.c_str(), &entry) == 0) {
    if (auto valid = scope->validate_path(true); !valid) return valid;
  } else if (errno == ENOENT) {
    if (auto valid = scope->validate_path(false); !valid) return valid;
  } else {
    return util::fail("Could not inspect account directory");
  }
  // remove_all never follows a symbolic link: a link inside the home is removed, not its target.
  std::error_code error;
  fs::remove_all(scope->home, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return util::fail("Could not remove account directory");
  }
  auto next = accounts_;
  std::erase_if(next, [&](const Account& item) { return item.id == id; });
  if (auto saved = save(next); !saved) return saved;
  accounts_ = std::move(next);
  detections_.erase(std::string(id));
  return {};
}

// An unknown id or another kind is ignored without an error, so a detection that ends after its
// account was removed leaves no stray entry.
void Registry::update(std::string_view id, const detection::DetectedCli& detection) {
  const Account* account = find(id);
  if (account == nullptr || account->kind != detection.kind) return;
  detections_.insert_or_assign(std::string(id), detection);
}

// Builds the path from the list alone, without touching the disk; a Codex account's home is
// storage/codex/id. The default accounts are not in the list and give "Account unavailable".
util::Result<Scope> Registry::scope_path(std::string_view id, CliKind kind) const {
  const Account* account = is_hex_id(id) ? find(id) : nullptr;
  if (account == nullptr || account->kind != kind) return util::fail("Account unavailable");
  if (!storage_) return util::fail("Account storage unavailable");
  return Scope{std::string(id), *storage_ / folder_name(kind) / std::string(id)};
}

// The form for callers that will use the home: the path from scope_path must also pass validation
// on disk.
util::Result<Scope> Registry::scope(std::string_view id, CliKind kind) const {
  auto found = scope_path(id, kind);
  if (!found) return found;
  if (auto valid = found->validate_path(true); !valid) return std::unexpected(valid.error());
  return found;
}

}  // namespace agent::accounts
