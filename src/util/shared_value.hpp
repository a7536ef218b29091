#pragma once

// A value held behind a reference count and never changed while shared: copying the holder copies
// a pointer, and `edit` gives this holder its own copy first when anyone else still shares the
// value (copy on write). Records that are copied often but changed rarely (the lists of a
// published snapshot) keep their large members this way.
//
// Not for concurrent use of one holder; separate holders that share a value may be read and
// edited from different threads.

#include <memory>
#include <utility>

namespace util {

template <typename T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<T>()) {}
  explicit SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}

  const T& get() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }

  // The value, owned by this holder alone, to change in place.
  T& edit() {
    if (value_.use_count() != 1) value_ = std::make_shared<T>(std::as_const(*value_));
    return *value_;
  }

  void set(T value) { value_ = std::make_shared<T>(std::move(value)); }

  // True when the two holders share one value (no comparison of contents).
  bool shares(const SharedValue& other) const { return value_ == other.value_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<T> value_;  // never null
};

}  // namespace util
