/*
 * Loads and stores one account's workflow document as a JSON file. Reading passes a size limit,
 * parsing, decoding and an upgrade, and a failure at any of these gives the same sentence. Writing
 * checks the document's bounds, encodes it and hands the text to an atomic write, whose failing
 * step decides the sentence returned. Both directions apply the same size limit.
 */
#include "agent/workflow/workflow_file.hpp"

#include <system_error>

#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"
#include "util/sha256.hpp"

namespace agent::workflow {
namespace {

std::unexpected<std::string> failed(std::string_view sentence) { return util::fail(std::string(sentence)); }

// Whether the file held a maker risk policy older than the current version.
bool old_maker_risk(const nlohmann::json& root) {
  // A missing policy, or a version that is absent, negative or not an integer, counts as not old
  // rather than as an error. The type is tested before `get`, which would otherwise throw on a
  // string.
  const auto policy = root.find("makerRisk");
  if (policy == root.end() || !policy->is_object()) return false;
  const auto version = policy->find("schemaVersion");
  return version != policy->end() && version->is_number_unsigned() &&
         version->get<std::uint64_t>() < maker_risk::Policy::kCurrentVersion;
}

}  // namespace

// The hash makes the name 64 hex digits plus ".json", 69 characters for any id, so separators or
// odd characters in an account id never reach the path.
std::string workflow_file_name(std::string_view account_id) {
  return util::sha256::hex(account_id) + ".json";
}

util::Result<std::optional<LoadedWorkflow>> read_workflow_file(const std::filesystem::path& path) {
  // Asks for one byte beyond the limit so that an oversized file shows; reading exactly the limit
  // would make a cut-off file look like one that just fits.
  const auto bytes = util::fs::read_at_most(path, kMaxFileBytes + 1, "the agent workflow file");
  if (!bytes) return failed(kUnreadableWorkflow);
  // An empty optional is a success, which lets the caller tell nothing to load from an unreadable
  // file.
  if (!*bytes) return std::optional<LoadedWorkflow>();
  const std::string& text = **bytes;
  if (text.size() > kMaxFileBytes) return failed(kUnreadableWorkflow);
  const auto parsed = util::json::ParsedText::parse(text, {.max_bytes = kMaxFileBytes});
  // Repeated keys are refused because JSON parsers differ on which value wins, and a silent choice
  // could load the wrong setting.
  if (!parsed || parsed->has_repeats()) return failed(kUnreadableWorkflow);
  auto record = util::json::decode<Saved>(*parsed);
  if (!record) return failed(kUnreadableWorkflow);
  auto upgraded = Saved::upgrade(std::move(*record));
  if (!upgraded) return failed(kUnreadableWorkflow);
  // `parsed` still holds the root as it was in the file, so the check sees the stored policy
  // version although the record has been upgraded.
  return std::optional<LoadedWorkflow>(
      LoadedWorkflow{std::move(*upgraded), old_maker_risk(parsed->root())});
}

std::string encode_workflow(const Saved& saved) {
  // One allocation of about the final size: the texts, and room for the keys around them.
  std::size_t estimate = 4'096;
  for (const auto& entry : saved.messages) estimate += entry.text.size() + 96;
  for (const auto& version : saved.mandate_versions) estimate += version.text.size() + 48;
  if (saved.mandate) estimate += saved.mandate->text.size() + 48;
  util::json::TextWriter writer;
  // With one message of 1,000 bytes and no mandates the estimate is 4,096 + 1,096 = 5,192, and 324
  // more are added, so 5,516 is reserved. The estimate affects only allocation, not the text.
  writer.reserve(estimate + estimate / 16);
  util::json::Codec<Saved>::write(saved, writer);
  return writer.take();
}

util::Status write_workflow_file(const WorkflowStorage& storage, const Saved& saved,
                                 const std::optional<std::vector<std::string>>& listed,
                                 StoredTextMemo* memo) {
  // Comes before the storage checks, so a document over its bounds is refused even when there is
  // no folder to write to.
  if (!saved.valid(memo)) return failed(kOverBounds);
  if (!storage.file) {
    // Without a folder there is nothing to write and the call succeeds. A folder without an
    // account file is refused, since the change would otherwise seem saved.
    if (!storage.folder) return {};
    return failed(kNoAccountFile);
  }
  std::error_code error;
  std::filesystem::create_directories(storage.file->parent_path(), error);
  if (error) return failed(kCreateStorage);

  std::string text;
  // The listed symbols are resolved into a copy, so `saved` stays as passed and the file may
  // differ from it. Other modes avoid copying the whole document.
  if (listed && saved.limits.allowed_asset_mode == assets::AllowedAssetMode::allListed) {
    Saved resolved = saved;
    resolved.limits.resolve_listed(*listed);
    text = encode_workflow(resolved);
  } else {
    text = encode_workflow(saved);
  }
  if (text.empty()) return failed(kEncodeFailed);
  // Measured on the encoded text against the reader's own limit, so a file written here is not
  // refused for its size on the next load.
  if (text.size() > kMaxFileBytes) return failed(kStorageLimit);

  const auto written = util::fs::atomic_write(*storage.file, text, "the agent workflow file");
  if (written) return {};
  switch (written.error().step) {
    case util::fs::WriteStep::protect:
      return failed(kProtectFailed);
    case util::fs::WriteStep::rename:
      return failed(kReplaceFailed);
    // Reporting a failure here would make the caller keep its old document while the file already
    // holds the new one.
    case util::fs::WriteStep::sync_directory:
      return {};  // the new file is in place; only the folder's flush failed
    case util::fs::WriteStep::create:
    case util::fs::WriteStep::write:
    case util::fs::WriteStep::flush:
      break;
  }
  return failed(kSaveFailed);
}

}  // namespace agent::workflow
