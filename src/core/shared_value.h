// A process-wide value that is swapped whole: readers see the old or the new value, never a mix.
#pragma once

#include <memory>
#include <mutex>

namespace zarvo {

// Thread-safety: any thread.
template <typename T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<const T>()) {}
  explicit SharedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}

  T get() const {
    std::lock_guard lock(mu_);
    return *value_;
  }
  void set(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard lock(mu_);
    value_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace zarvo
