#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace test_support {

// The value a task on a runtime's threads gives back to the test thread that waits for it. The
// task sets it once; the test polls `has_value` and then reads it. Both go through one mutex, so
// that the read sees the whole value the task wrote; once set it never changes.
template <typename T>
class Answer {
 public:
  void set(T value) {
    const std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }

  bool has_value() const {
    const std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // The value; throws when none was set yet.
  const T& value() const {
    const std::lock_guard lock(mutex_);
    if (!value_) throw std::logic_error("The task has not answered yet.");
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace test_support
