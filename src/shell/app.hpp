// The application handle: what every command, handler and background task reaches the rest of
// the program through. It lives from the entry routine to the end of the process.
#pragma once

#include <filesystem>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "session/service_client.hpp"
#include "shell/state.hpp"

namespace kv {

struct Folders {
    std::filesystem::path config;  // printer.json, .window-state.json
    std::filesystem::path state;   // logs/
};

struct App {
    Shell& shell;
    Runtime& runtime;
    Folders folders;
    // The service every command and background task talks to. Unit tests move it off the test
    // build's own port, where another suite's stand-in may be listening.
    ServiceTarget service = production_service();
    Shared<Alerts> alerts = make_shared_guarded<Alerts>();
    Shared<Kot> kot = make_shared_guarded<Kot>();
    Shared<PendingUpdate> pending_update = make_shared_guarded<PendingUpdate>();
    Shared<NavState> nav = make_shared_guarded<NavState>();
    AsyncLock pulse_lock;   // one order pulse at a time
    AsyncLock ticket_lock;  // one ticket at a time through the ticket window
};

// Runs `fn` on the UI thread and resumes the calling task, on its own executor, with the result.
template <class F>
auto on_ui(App& app, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Shell* shell = &app.shell;
    // The initiations are named locals: see run_on for the compiler fault this avoids.
    if constexpr (std::is_void_v<R>) {
        auto initiation = [shell, fn = std::move(fn)](auto handler) mutable {
            auto home = asio::get_associated_executor(handler);
            auto h = detail::share_handler(std::move(handler));
            shell->post_ui([fn = std::move(fn), h, home]() mutable {
                fn();
                asio::post(home, [h] { std::move(*h)(); });
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                             asio::use_awaitable);
    } else {
        auto initiation = [shell, fn = std::move(fn)](auto handler) mutable {
            auto home = asio::get_associated_executor(handler);
            auto h = detail::share_handler(std::move(handler));
            shell->post_ui([fn = std::move(fn), h, home]() mutable {
                auto r = std::make_shared<R>(fn());
                asio::post(home, [h, r] { std::move(*h)(std::move(*r)); });
            });
        };
        R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
            std::move(initiation), asio::use_awaitable);
        co_return result;
    }
}

}  // namespace kv
