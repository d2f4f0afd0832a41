// The entry routine: assembles the application on the Linux window shell and runs its event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>
#include <unistd.h>

#include "base/config.hpp"
#include "base/runtime.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "session/service_client.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
#include "update/install.hpp"

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (kv::config::allow_automation && std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
        }
    }
    // WebKit opens a remote inspector port whenever this is set; only a WebDriver session that
    // the application agreed to may have one.
    if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");

    const std::string id(kv::config::app_id);
    kv::Folders folders{std::filesystem::path(g_get_user_config_dir()) / id,
                        std::filesystem::path(g_get_user_state_dir()) / id};

    kv::Runtime runtime;
    kv::gtk::GtkShell shell({automation, folders.config,
                             std::filesystem::path(g_get_user_data_dir()) / id,
                             std::filesystem::path(g_get_user_cache_dir()) / id});
    kv::App app{shell, runtime, folders};
    kv::Dispatcher dispatcher;
    kv::register_commands(dispatcher);
    kv::install_handlers(app, dispatcher);

    // Transfers in flight end now (a stalled service must not keep a closed application alive),
    // and the rest gets about a second. What still runs then (a printer call that hangs) is left
    // to the end of the process, which comes at once.
    shell.set_final_step([&] {
        kv::cancel_service_transfers();
        if (runtime.stop_within(std::chrono::milliseconds(1500))) return;
        std::fprintf(stderr, "kelvora: background work did not stop in time; ending now\n");
        std::fflush(nullptr);
        if (shell.restart_requested()) {
            const std::string program = kv::program_to_restart();
            execv(program.c_str(), argv);
        }
        _exit(shell.exit_code());
    });
    int code = shell.run([&app] { return kv::startup(app); });
    // The tasks go while the app they work on still lives: a ticket waiting for its turn of the
    // ticket lock, destroyed with the runtime after the app, would hand the turn on through a
    // lock that is gone.
    kv::end_background_work(app);
    if (shell.restart_requested()) {
        // After an update this is the new version's program, not the one that ran until now.
        const std::string program = kv::program_to_restart();
        execv(program.c_str(), argv);
        std::fprintf(stderr, "kelvora: restart failed: %s\n", std::strerror(errno));
    }
    return code;
}
