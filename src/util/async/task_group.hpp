#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "util/async/task.hpp"

namespace util::async {

// The handles of the tasks one owner started. Finished tasks are dropped as new ones arrive;
// `cancel_all` (and the destructor) cancels every task still running.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancel_all(); }

  void add(Task task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const Task& held) { return held.finished(); });
    tasks_.push_back(std::move(task));
  }

  // Cancels every task of the group and lets go of their handles; does not wait for them.
  void cancel_all() {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.cancel();
  }

  // How many of the group's tasks have not ended yet.
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Task& task : tasks_) count += !task.finished();
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace util::async
