#pragma once

// The agent workflow of a test, in a private temporary folder: its state is seeded through its own
// file (the document written as the account's workflow file, then the workflow bound to it afresh)
// and through its own operations.

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include "agent/workflow/workflow.hpp"
#include "agent/workflow/workflow_file.hpp"

namespace test_support {

class WorkflowFolder {
 public:
  WorkflowFolder() {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("veltrano-workflow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
  }
  WorkflowFolder(const WorkflowFolder&) = delete;
  WorkflowFolder& operator=(const WorkflowFolder&) = delete;
  ~WorkflowFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `saved` as the account's workflow file and binds the workflow to the account afresh, with
// `listed` (when given) as the catalog it applies; throws when the file cannot be written.
inline void seed_workflow(agent::workflow::Workflow& flow, const std::filesystem::path& folder,
                          const std::string& account, const agent::workflow::Saved& saved,
                          std::optional<std::vector<std::string>> listed = std::nullopt) {
  const agent::workflow::WorkflowStorage storage{folder, folder / agent::workflow::workflow_file_name(account)};
  const auto written = agent::workflow::write_workflow_file(storage, saved, std::nullopt);
  if (!written) throw std::runtime_error("could not seed the workflow: " + written.error());
  flow.configure(folder);
  flow.update_catalog(std::move(listed));
  if (!flow.bind(account) || flow.error()) throw std::runtime_error("could not bind the seeded workflow");
}

// A fresh document with a standing mandate and the given hard limits.
inline agent::workflow::Saved saved_with(std::vector<std::string> allowed, bool mandate = true) {
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.revision = 1;
  saved.limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  for (const auto& symbol : allowed) saved.limits.max_sizes[symbol] = agent::workflow::kMaxWholeSize;
  saved.limits.allowed_assets = std::move(allowed);
  if (mandate) {
    saved.mandate = agent::workflow::Mandate{1, "User instruction: quote\nPlan: quote"};
    saved.mandate_versions.push_back(*saved.mandate);
  }
  return saved;
}

}  // namespace test_support
