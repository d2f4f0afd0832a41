#include "update/install.hpp"

#include <mutex>
#include <optional>

#include "platform/package_files.hpp"
#include "printing/log.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

std::mutex restart_mutex;
std::string restart_program = "/proc/self/exe";

// One install at a time. The exit that comes while Yes is installing waits for that install to
// end rather than cut it off halfway. Always taken before the pending update's own lock.
std::mutex install_mutex;

}  // namespace

std::string program_to_restart() {
    std::lock_guard lock(restart_mutex);
    return restart_program;
}

void install_pending_update(App& app, bool restart, const UpdaterSettings& settings) {
    std::lock_guard serial(install_mutex);
    // Taken out under the lock: when Yes and the exit race, only one of them finds the update.
    std::optional<DownloadedUpdate> update =
        app.pending_update->with([](PendingUpdate& p) { return std::exchange(p.update, {}); });
    if (!update) return;

    auto fail = [&](const std::string& text) {
        append_log(app, update_log, "install error: " + text);
        // The update is dropped: the next cycle fetches it afresh.
        std::error_code ec;
        std::filesystem::remove(text_path(update->package_path), ec);
    };
    auto updater = make_updater(settings);
    if (!updater) return fail(updater.error());
    auto installed = (*updater)->install(*update, restart);
    if (!installed) return fail(installed.error());

    Shell* shell = &app.shell;
    if (installed->handed_over) {
        // The installer waits for this process to end, installs, logs its own outcome and, when
        // asked to, starts the new version: this process only has to end, never start itself.
        append_log(app, update_log, "installer started");
        if (restart) shell->post_ui([shell] { shell->exit(0); });
        return;
    }
    append_log(app, update_log, "installed");
    {
        std::lock_guard lock(restart_mutex);
        restart_program = path_text(installed->program);
    }
    if (restart) shell->post_ui([shell] { shell->restart(); });
}

void install_pending_update(App& app, bool restart) {
    install_pending_update(app, restart, update_settings(app));
}

}  // namespace kv
