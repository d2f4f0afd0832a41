// A value and the mutex that guards it. Reads and writes happen inside a short `with` scope, so a
// reader can see at a glance that no lock is held across a wait, a request or a window call.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kv {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    // A copy of the whole value, taken under the lock.
    T snapshot() {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    std::mutex mutex_;
    T value_{};
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... Args>
Shared<T> make_shared_guarded(Args&&... args) {
    return std::make_shared<Guarded<T>>(T{std::forward<Args>(args)...});
}

}  // namespace kv
