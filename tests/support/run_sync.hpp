// Runs a task on a runtime and waits for it from the test's own thread.
#pragma once

#include <future>

#include <asio/co_spawn.hpp>

#include "base/runtime.hpp"

namespace kv::test {

template <class T>
T run_sync(Runtime& rt, Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(rt.io(), std::move(task), [&done](std::exception_ptr e, T value) {
        if (e) {
            done.set_exception(e);
        } else {
            done.set_value(std::move(value));
        }
    });
    return result.get();
}

inline void run_sync(Runtime& rt, Task<void> task) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(rt.io(), std::move(task), [&done](std::exception_ptr e) {
        if (e) {
            done.set_exception(e);
        } else {
            done.set_value();
        }
    });
    result.get();
}

}  // namespace kv::test
