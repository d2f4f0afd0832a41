#include "shell/lifecycle.hpp"

#include <functional>
#include <string>
#include <utility>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/downloads.hpp"
#include "shell/main_navigation.hpp"
#include "shell/page_script.hpp"
#include "shell/startup_hooks.hpp"
#include "shell/tray.hpp"
#include "update/install.hpp"

namespace kv {

void show_main(App& app) {
    if (!app.shell.window_info(main_label).exists) return;
    // Each step is tried even when the one before it failed: a window that cannot be focused
    // should still come out of the tray.
    (void)app.shell.show(main_label);
    (void)app.shell.unminimize(main_label);
    (void)app.shell.focus(main_label);
}

namespace {

bool on_close_requested(App& app) {
    // With no tray icon on this desktop (no panel hosts one), a hidden window could come back
    // only by launching again, and Quit would be out of reach: the window goes to the taskbar
    // instead, and the notice, which points to the tray, stays unsaid.
    const bool tray = app.shell.tray_shown();
    bool linked = false;
    bool show_notice = false;
    bool english = false;
    app.alerts->with([&](Alerts& a) {
        linked = a.link_token.has_value();
        if (linked && tray && !a.tray_notice_shown) {
            a.tray_notice_shown = true;
            show_notice = true;
            english = a.english;
        }
    });
    if (!linked) return true;
    if (!tray) {
        (void)app.shell.minimize(main_label);
        return false;
    }
    (void)app.shell.hide(main_label);
    if (show_notice) {
        notify(app, std::string(config::product_name), english ? tray_notice_en : tray_notice_bn);
    }
    return false;
}

void on_focus_gained(App& app) {
    bool reset = app.alerts->with([](Alerts& a) {
        if (a.unread == 0) return false;
        a.unread = 0;
        return true;
    });
    if (reset) set_unread_indicator(app, 0);
}

}  // namespace

bool on_window_event(App& app, const std::string& label, WindowEvent event) {
    if (label != main_label) return true;
    switch (event) {
        case WindowEvent::close_requested:
            return on_close_requested(app);
        case WindowEvent::destroyed:
            app.shell.exit(0);
            return true;
        case WindowEvent::focus_gained:
            on_focus_gained(app);
            return true;
    }
    return true;
}

void on_second_launch(App& app) {
    show_main(app);
}

void on_exit(App& app) {
    install_pending_update(app, false);
}

WindowSpec main_window_spec() {
    WindowSpec desc;
    desc.label = main_label;
    desc.title = std::string(config::product_name);
    desc.url = std::string(config::local_origin) + "/index.html";
    desc.width = 1280;
    desc.height = 820;
    desc.min_width = 1024;
    desc.min_height = 680;
    desc.visible = true;
    desc.page_script = service_page_script();
    desc.navigation_hook = true;
    // A service page that keeps bringing the window down leaves it on the offline screen, not
    // blank; the window tries the service again on its own after a while.
    desc.crash_url = std::string(config::local_origin) + "/index.html#offline";
    // The same screen, telling the truth when the web engine is what keeps stopping.
    desc.stopped_url = std::string(config::local_origin) + "/index.html#stopped";
    return desc;
}

Status startup(App& app) {
    if (auto tray = start_tray(app); !tray) return tray;
    start_pulse_task(app);
    start_kitchen_task(app);
    if (auto created = app.shell.create_window(main_window_spec()); !created) return created;
    start_update_task(app);
    return {};
}

void end_background_work(App& app) {
    app.runtime.stop();
    // What holds tasks outside the runtime's own queues goes first: the UI work, the waiters of
    // the app's locks and the ticket page's answer channel. A task destroyed there may hand a lock
    // on or post its end to the runtime, whose queues are emptied last.
    app.shell.discard_ui();
    app.ticket_lock.drop_waiters();
    app.pulse_lock.drop_waiters();
    std::function<void()> answered =
        app.kot->with([](Kot& k) { return std::exchange(k.answered, nullptr); });
    answered = nullptr;
    app.runtime.drop_tasks();
}

void install_handlers(App& app, const Dispatcher& dispatcher) {
    ShellHandlers h;
    h.window_event = [&app](const std::string& label, WindowEvent e) {
        return on_window_event(app, label, e);
    };
    h.navigation = [&app](const std::string& label, const Navigation& nav) {
        return label != main_label || main_navigation(app, nav);
    };
    h.navigation_check = [&app](const std::string& label, const Navigation& nav) {
        return label != main_label ? FrameCheck::allowed : main_navigation_check(app, nav);
    };
    h.acts_at_once = [](std::string_view url) { return acts_at_once(url); };
    h.download = [&app](const std::string& label, const DownloadRequest& request) {
        return allow_download(app, label, request);
    };
    h.download_done = [&app](const std::string&, const std::string& file_name, bool saved) {
        download_done(app, file_name, saved);
    };
    h.second_launch = [&app] { on_second_launch(app); };
    h.exit = [&app] { on_exit(app); };
    h.bridge = [&app, &dispatcher](BridgeCall call, BridgeReply reply) {
        dispatcher.dispatch(app, std::move(call), std::move(reply));
    };
    app.shell.set_handlers(std::move(h));
}

}  // namespace kv
