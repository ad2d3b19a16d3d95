#pragma once

#include <mutex>
#include <utility>

namespace wexmap {

/// A value that is reachable only under its own mutex.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  /// Runs `f(value)` with the mutex held and returns its result. The mutex is
  /// released when `f` returns, so `f` must be one short call that never waits.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace wexmap
