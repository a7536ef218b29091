#pragma once

#include <memory>
#include <mutex>

#include "agent/console.hpp"
#include "agent/process/groups.hpp"
#include "agent/settings.hpp"
#include "agent/workflow/workflow.hpp"

namespace agent {

// What the agent runtime uses of the agent controller.
class AgentControl {
 public:
  virtual ~AgentControl() = default;

  // The settings with the selection, detected program and account scope current for the intent.
  virtual Settings settings_for_intent(const Settings& run) = 0;

  virtual std::shared_ptr<console::LockedConsole> console() = 0;
  virtual std::shared_ptr<process::ProcessGroups> process_groups() = 0;

  // The workflow, behind its lock.
  virtual std::mutex& workflow_mutex() = 0;
  virtual workflow::Workflow& workflow() = 0;
};

}  // namespace agent
