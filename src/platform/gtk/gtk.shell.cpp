// The application: GApplication's single instance, the event loop, the shared web context, and
// the way out (exit and restart).
#include "platform/gtk/gtk.shell.hpp"

#include <csignal>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/config.hpp"
#include "platform/gtk/cups.printers.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"
#include "platform/gtk/webkit.scheme.hpp"
#include "platform/printers.hpp"

namespace kv::gtk {

// GLib's and WebKit's callbacks about the application as a whole.
struct AppSignals {
    static gboolean terminate(gpointer data) {
        static_cast<GtkShell*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(config::product_name).c_str());
        webkit_application_info_set_version(info, 0, 8, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), shell);
    }

    static WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        // The session drives the application's own main view, not a browser window of its own.
        return shell->automation_view_;
    }
};

GtkShell::GtkShell(ShellOptions options)
    : options_(std::move(options)),
      window_state_(options_.config_dir / ".window-state.json"),
      printers_(make_cups_printers()) {
    window_state_.load();
    register_packed_files();
    auto flags = options_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    app_ = gtk_application_new(std::string(config::app_id).c_str(), flags);
    g_signal_connect(app_, "activate", G_CALLBACK(activate_cb), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(shutdown_cb), this);
}

GtkShell::~GtkShell() {
    if (notify_cancel_) g_cancellable_cancel(notify_cancel_.get());
    windows_.clear();
    if (app_) g_object_unref(app_);
    if (instance_lock_ >= 0) ::close(instance_lock_);
}

void GtkShell::activate_cb(GApplication*, gpointer self) {
    static_cast<GtkShell*>(self)->on_activate();
}

void GtkShell::shutdown_cb(GApplication*, gpointer self) {
    static_cast<GtkShell*>(self)->on_shutdown();
}

int GtkShell::run(std::function<Status()> startup) {
    startup_ = std::move(startup);
    char prog[] = "kelvora-desktop";
    char* argv[] = {prog, nullptr};
    // The desktop ends a session with SIGTERM (SIGHUP from a terminal): that is a quit like any
    // other, with the window state saved and a waiting update installed.
    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources.push_back(g_unix_signal_add(sig, AppSignals::terminate, this));
    }
    if (!register_instance()) {
        for (guint id : signal_sources) g_source_remove(id);
        return 1;
    }
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    for (guint id : signal_sources) g_source_remove(id);
    return exiting_ ? exit_code_ : status;
}

// A launch while the running instance is on its way out can meet its bus name still held by a
// process that leaves without answering; GApplication then gives up ("Failed to register") and a
// cashier who clicked the icon again sees nothing. Asked again a moment later, the name is either
// answered by a running instance or free, and this launch becomes the instance.
bool GtkShell::register_instance() {
    constexpr int attempts = 50;
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        if (g_application_register(G_APPLICATION(app_), nullptr, &error)) return true;
        const std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        if (attempt == attempts) {
            g_printerr("Failed to register: %s\n", why.c_str());
            return false;
        }
        g_usleep(200 * 1000);
    }
}

int GtkShell::exit_code() const {
    return exiting_ ? exit_code_ : 0;
}

// Without a session bus GApplication cannot tell a second launch from the first, and every launch
// would run its own window on the one configuration: a lock file in the runtime folder stands in
// for the bus name. The descriptor stays open (and locked) until the process ends.
bool GtkShell::hold_instance_lock() {
    if (options_.automation) return true;
    if (g_application_get_dbus_connection(G_APPLICATION(app_))) return true;
    const std::filesystem::path dir = g_get_user_runtime_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / (std::string(config::app_id) + ".lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Better two windows than none at all.
        g_warning("cannot open the instance lock %s", file.c_str());
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    instance_lock_ = fd;
    return true;
}

void GtkShell::on_activate() {
    if (started_) {
        if (handlers_.second_launch) handlers_.second_launch();
        return;
    }
    started_ = true;
    if (!hold_instance_lock()) {
        g_printerr("%s Desktop is already running\n", std::string(config::product_name).c_str());
        exiting_ = true;
        exit_code_ = 0;
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    primary_ = true;
    set_default_icons();
    // The application lives while its windows do, and while it sits in the tray.
    g_application_hold(G_APPLICATION(app_));
    if (startup_) {
        auto r = startup_();
        if (!r) {
            g_printerr("error while running %s Desktop: %s\n",
                       std::string(config::product_name).c_str(), r.error().c_str());
            exit_code_ = 1;
            exiting_ = true;
            g_application_quit(G_APPLICATION(app_));
        }
    }
}

void GtkShell::set_default_icons() {
    GList* icons = nullptr;
    for (const char* name : {"/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"}) {
        if (GdkPixbuf* p = gdk_pixbuf_new_from_resource(name, nullptr)) {
            icons = g_list_append(icons, p);
        }
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

void GtkShell::on_shutdown() {
    if (!primary_) return;  // a launch that found another instance running touches nothing
    // `exit` took the windows' state before hiding them; a shutdown that did not pass there (the
    // last window gone) takes it now.
    if (!states_taken_) {
        for (auto& [label, w] : windows_) {
            if (w->window) remember_state(*w);
        }
    }
    window_state_.save();
    if (handlers_.exit) handlers_.exit();
    // Still the registered instance here: the bus name goes only when this returns, so a launch
    // meanwhile reaches this process (which is leaving) instead of starting a second one.
    if (final_step_) final_step_();
}

void GtkShell::set_final_step(std::function<void()> step) {
    final_step_ = std::move(step);
}

void GtkShell::set_handlers(ShellHandlers handlers) {
    handlers_ = std::move(handlers);
}

void GtkShell::post_ui(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::ensure_context() {
    if (context_) return;
    auto data = (options_.data_dir / "webkit").string();
    auto cache = (options_.cache_dir / "webkit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    register_local_scheme(context_);
    install_navigation_guard();
    watch_downloads();
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(AppSignals::automation_started),
                         this);
    }
}

Status GtkShell::open_url(std::string_view url) {
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, error.out())) {
        return err(error.message());
    }
    return {};
}

void GtkShell::exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    // The windows go at once, whatever the rest of the shutdown takes: their state first (a hidden
    // window would be saved as hidden), then off the screen, pushed to the X server now because
    // the event loop does not run again.
    for (auto& [label, w] : windows_) {
        if (w->window) remember_state(*w);
    }
    states_taken_ = true;
    for (auto& [label, w] : windows_) {
        if (w->window) gtk_widget_hide(w->window);
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    g_application_quit(G_APPLICATION(app_));
    // An open print box runs a loop of its own that quitting does not end.
    close_print_boxes();
}

void GtkShell::restart() {
    restart_ = true;
    exit(0);
}

Printers& GtkShell::printers() {
    return *printers_;
}

}  // namespace kv::gtk
