// Drives a window of the real GTK/WebKitGTK shell through a script of steps: each acts once, then
// waits for its condition. Page loads and policy decisions only happen while the shell's loop
// runs, so the steps are checked from inside it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk.shell.hpp"

namespace kv::test {

struct Step {
    std::string what;
    std::function<void()> act;
    std::function<bool()> done;
};

// Opens `window` in `shell` and runs `steps` one after the other on its UI thread, checking every
// 50 ms. Returns what the step that did not finish within `limit` in all was for,
// "the shell did not start", or "" when every step finished.
inline std::string run_window_steps(gtk::GtkShell& shell, const WindowSpec& window,
                                    std::vector<Step>& steps, std::chrono::seconds limit) {
    std::size_t index = 0;
    bool acted = false;
    std::string failed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::function<gboolean()> tick = [&]() -> gboolean {
        if (index == steps.size()) {
            shell.exit(0);
            return G_SOURCE_REMOVE;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failed = steps[index].what;
            shell.exit(1);
            return G_SOURCE_REMOVE;
        }
        if (!acted) {
            steps[index].act();
            acted = true;
        } else if (steps[index].done()) {
            ++index;
            acted = false;
        }
        return G_SOURCE_CONTINUE;
    };
    const int code = shell.run([&]() -> Status {
        if (auto r = shell.create_window(window); !r) return r;
        g_timeout_add(
            50, [](gpointer f) { return (*static_cast<std::function<gboolean()>*>(f))(); }, &tick);
        return {};
    });
    if (failed.empty() && code != 0) failed = "the shell did not start";
    return failed;
}

}  // namespace kv::test
