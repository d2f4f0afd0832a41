// The asynchronous runtime: coroutines on a small pool of worker threads, a separate pool for
// blocking calls (libcurl, CUPS), an asynchronous first-come-first-served lock, a one-shot channel
// and a time-out race built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kv {

template <class T>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a detached task. A task that throws ends alone; the runtime goes on.
    void spawn(Task<void> task);

    // Stops the workers and waits for them and for every own-thread call (pending tasks are
    // dropped).
    void stop();
    // `stop` with a limit: false when something still ran after `limit`. It is then left running,
    // and the only safe thing left is to end the process without destructors (`_exit`).
    bool stop_within(Clock::duration limit);
    // `stop`, then every task left suspended (on a timer, a lock's turn handed to it, a blocking
    // call that never ran) is destroyed now rather than when the runtime itself goes: a task may
    // hold something of an object that goes before the runtime (a turn of the app's ticket lock).
    // Nothing runs on the runtime afterwards.
    void drop_tasks();

    // Runs `fn` on a new thread of its own, counted so that `stop` waits for it.
    void run_own_thread(std::function<void()> fn);

  private:
    // The contexts, with their end of work reachable: it destroys every handler still queued.
    struct Io : asio::io_context {
        void drop_handlers() { shutdown(); }
    };
    struct Pool : asio::thread_pool {
        using asio::thread_pool::thread_pool;
        void drop_handlers() { shutdown(); }
    };

    Io io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Pool blocking_;
    std::vector<std::thread> workers_;
    std::mutex own_mutex_;
    std::condition_variable own_done_;
    unsigned own_threads_ = 0;
    std::once_flag stopped_;
};

namespace detail {

// Holds a move-only completion handler so that it fits in a copyable std::function.
template <class Handler>
auto share_handler(Handler&& h) {
    return std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
}

}  // namespace detail

// Runs `f` on `ex` (a thread pool, the UI thread's executor...) and resumes the calling coroutine
// on its own executor with f's result.
//
// GCC 12 destroys a lambda (or a braced aggregate) that is a temporary of a full-expression
// holding a co_await twice: whatever it captured is freed twice. So every initiation here is a
// named local moved into async_initiate, and callers name their lambdas before awaiting too.
template <class Executor, class F>
auto run_on(Executor ex, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        auto initiation = [ex, f = std::move(f)](auto handler) mutable {
            auto home = asio::get_associated_executor(handler);
            asio::post(ex, [f = std::move(f), h = std::move(handler), home]() mutable {
                f();
                asio::post(home, std::move(h));
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                             asio::use_awaitable);
    } else {
        auto initiation = [ex, f = std::move(f)](auto handler) mutable {
            auto home = asio::get_associated_executor(handler);
            asio::post(ex, [f = std::move(f), h = std::move(handler), home]() mutable {
                R r = f();
                asio::post(home, [h = std::move(h), r = std::move(r)]() mutable {
                    std::move(h)(std::move(r));
                });
            });
        };
        R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
            std::move(initiation), asio::use_awaitable);
        co_return result;
    }
}

// Runs a blocking call on the runtime's blocking pool, never on a worker or the UI thread.
template <class F>
auto run_blocking(Runtime& rt, F f) {
    return run_on(rt.blocking_pool().get_executor(), std::move(f));
}

// Runs a blocking call that can hang for long (a transfer with a slow peer) on a thread of its
// own: however many of them hang, the blocking pool stays free and the next call still starts.
template <class F>
auto run_transfer(Runtime& rt, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>);
    Runtime* runtime = &rt;
    auto initiation = [runtime, f = std::move(f)](auto handler) mutable {
        auto home = asio::get_associated_executor(handler);
        auto h = detail::share_handler(std::move(handler));
        auto shared = std::make_shared<F>(std::move(f));
        runtime->run_own_thread([shared, h, home]() mutable {
            R r = (*shared)();
            asio::post(home, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
    };
    R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

Task<void> sleep_for(Clock::duration d);

// An asynchronous lock that hands itself to waiters strictly in the order they asked.
class AsyncLock {
  public:
    class Guard {
      public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->unlock();
        }

      private:
        AsyncLock* lock_;
    };

    Task<Guard> lock();
    bool try_lock();
    void unlock();
    std::size_t waiters();
    // Destroys the waiting tasks without handing them the lock (at the end of the process, once
    // nothing runs any more).
    void drop_waiters();

  private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

// A value sent once and received at most once, with a deadline. A value sent after the receiver
// gave up is dropped.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
  public:
    static std::shared_ptr<OneShot> make() { return std::shared_ptr<OneShot>(new OneShot); }

    // Returns false when the value came too late (the receiver timed out) or twice.
    bool send(T value) { return settle(std::optional<T>(std::move(value))); }

    // The value, or nothing when `timeout` passes first.
    Task<std::optional<T>> receive(Clock::duration timeout) {
        auto ex = co_await asio::this_coro::executor;
        auto self = this->shared_from_this();
        auto initiation = [self, ex, timeout](auto handler) {
            auto h = detail::share_handler(std::move(handler));
            std::function<void(std::optional<T>)> deliver = [h, ex](std::optional<T> v) {
                asio::post(ex, [h, v = std::move(v)]() mutable { std::move (*h)(std::move(v)); });
            };
            std::optional<T> ready;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->value_) {
                    // The deadline exists only while someone waits, and only this object holds
                    // it: whoever settles takes it and ends it on its own executor. A timer kept
                    // or dropped here, on this thread, could be destroyed while the receiver,
                    // already resumed elsewhere, tears down what the timer belongs to.
                    self->timer_ = std::make_shared<asio::steady_timer>(ex, timeout);
                    self->deliver_ = std::move(deliver);
                    // Never completes inside this call, so settle (which takes the lock) waits.
                    auto watch = std::make_shared<Watch>(self);
                    self->timer_->async_wait([watch](const std::error_code& ec) {
                        if (!ec) watch->self->settle(std::nullopt);
                    });
                    return;
                }
                ready = std::move(self->value_);
                self->value_.reset();
                self->finished_ = true;
            }
            deliver(std::move(ready));
        };
        std::optional<T> result =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
                std::move(initiation), asio::use_awaitable);
        co_return result;
    }

  private:
    OneShot() = default;

    // Held by the deadline's wait. A wait destroyed without running (its runtime dropped its
    // tasks at the end) takes the receiver with it: the receiver's task holds this object, which
    // holds the receiver, and neither would ever go otherwise.
    struct Watch {
        std::shared_ptr<OneShot> self;
        explicit Watch(std::shared_ptr<OneShot> s) : self(std::move(s)) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { self->abandon(); }
    };

    void abandon() {
        std::function<void(std::optional<T>)> deliver;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            deliver = std::move(deliver_);
        }
        // Destroyed outside the lock: the receiver's task goes with it.
    }

    bool settle(std::optional<T> v) {
        std::function<void(std::optional<T>)> deliver;
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (!deliver_) {
                // Nobody waits yet: keep the value for the receiver (a time-out never arrives
                // before the receiver asked).
                if (!v || value_) return false;
                value_ = std::move(v);
                return true;
            }
            finished_ = true;
            deliver = std::move(deliver_);
            timer = std::move(timer_);
        }
        const bool delivered = v.has_value();
        if (timer && delivered) {
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
        deliver(std::move(v));
        return delivered;
    }

    std::mutex mutex_;
    std::optional<T> value_;
    bool finished_ = false;
    std::function<void(std::optional<T>)> deliver_;
    std::shared_ptr<asio::steady_timer> timer_;
};

// Races a task against a deadline. The task runs on as its own detached task; when the deadline
// wins, its result is dropped when it arrives.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto slot = OneShot<T>::make();
    asio::co_spawn(
        ex,
        [](Task<T> t, std::shared_ptr<OneShot<T>> s) -> Task<void> {
            s->send(co_await std::move(t));
        }(std::move(task), slot),
        asio::detached);
    co_return co_await slot->receive(timeout);
}

}  // namespace kv
