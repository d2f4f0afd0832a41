#include "base/runtime.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

namespace kv {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        work_.reset();
        io_.stop();
        for (auto& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
        blocking_.stop();
        blocking_.join();
        std::unique_lock lock(own_mutex_);
        own_done_.wait(lock, [this] { return own_threads_ == 0; });
    });
}

bool Runtime::stop_within(Clock::duration limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        std::thread([this, done] {
            stop();
            done->set_value();
        }).detach();
    } catch (const std::system_error&) {
        stop();
        return true;
    }
    return finished.wait_for(limit) == std::future_status::ready;
}

void Runtime::drop_tasks() {
    stop();
    // The blocking pool first: a task destroyed there may hand a lock's turn to a waiter, whose
    // resumption is then posted to the io_context and destroyed with the rest of its queue.
    blocking_.drop_handlers();
    io_.drop_handlers();
}

void Runtime::run_own_thread(std::function<void()> fn) {
    {
        std::lock_guard lock(own_mutex_);
        ++own_threads_;
    }
    auto body = [this, fn = std::move(fn)]() mutable {
        fn();
        // What the call holds (a transfer's connection, say) goes before `stop` can return: freed
        // later, it could run while the process is already tearing down at exit.
        fn = nullptr;
        // Notified under the lock: once `stop` sees zero, this thread no longer touches us.
        std::lock_guard lock(own_mutex_);
        --own_threads_;
        own_done_.notify_all();
    };
    auto shared = std::make_shared<decltype(body)>(std::move(body));
    try {
        std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the shared pool is better than no call at all.
        asio::post(blocking_, [shared] { (*shared)(); });
    }
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "kelvora: a background task failed: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "kelvora: a background task failed\n");
        }
    });
}

Task<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<AsyncLock::Guard> AsyncLock::lock() {
    // Named, not a temporary inside the co_await (see run_on).
    auto initiation = [this](auto handler) {
        auto home = asio::get_associated_executor(handler);
        auto h = detail::share_handler(std::move(handler));
        auto resume = [h, home] { asio::post(home, [h] { std::move (*h)(); }); };
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            resume();
        } else {
            waiters_.push_back(std::move(resume));
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
    co_return Guard(this);
}

bool AsyncLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

std::size_t AsyncLock::waiters() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncLock::drop_waiters() {
    for (;;) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) return;
            dropped.swap(waiters_);
        }
        // The tasks end here, outside the lock: what they held may reach for it.
    }
}

void AsyncLock::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // Ownership passes straight to the next waiter; the lock never looks free in between.
    next();
}

}  // namespace kv
