// The shell's windows: a GTK window holding one web view per label, shown, hidden and focused on
// the core's request, and their size, place and state kept across runs.
#include "platform/gtk/gtk.window.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/config.hpp"
#include "base/web_url.hpp"
#include "platform/gtk/webkit.dialogs.hpp"
#include "platform/gtk/webkit.navigation.hpp"
#include "platform/gtk/webkit.scheme.hpp"
#include "platform/gtk/webkit.tls.hpp"

namespace kv::gtk {

// GTK's and WebKit's callbacks about the window itself.
struct WindowSignals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->shell->remember_state(*w);
        w->shell->window_state_.save();
        bool allow = true;
        if (w->shell->handlers_.window_event) {
            allow = w->shell->handlers_.window_event(w->label, WindowEvent::close_requested);
        }
        return allow ? FALSE : TRUE;
    }

    static void destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        GtkShell* shell = w->shell;
        std::string label = w->label;
        w->destroyed = true;
        w->window = nullptr;
        w->forget_view();
        // The record goes later: this callback still runs inside GTK's own handling of it.
        post_ui_erase(shell, label);
        if (shell->handlers_.window_event) {
            shell->handlers_.window_event(label, WindowEvent::destroyed);
        }
    }

    static void post_ui_erase(GtkShell* shell, std::string label) {
        shell->post_ui([shell, label] {
            auto it = shell->windows_.find(label);
            if (it != shell->windows_.end() && it->second->destroyed) shell->windows_.erase(it);
        });
    }

    static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (w->shell->handlers_.window_event) {
            w->shell->handlers_.window_event(w->label, WindowEvent::focus_gained);
        }
        return FALSE;
    }

    static gboolean configure(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->shell->remember_state(*w);
        return FALSE;
    }

    // Benchmarks of demo and test builds time the start-up by the first finished page load.
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
        static bool marked = false;
        if (config::is_release || marked || event != WEBKIT_LOAD_FINISHED) return;
        marked = true;
        const char* mark = g_getenv("KV_LOAD_MARK_FILE");
        if (!mark) return;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        if (FILE* f = std::fopen(mark, "w")) {
            std::fprintf(f, "%ld.%09ld\n", long(ts.tv_sec), ts.tv_nsec);
            std::fclose(f);
        }
    }

    static void view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (w->window) gtk_widget_destroy(w->window);
    }
};

Status GtkShell::create_window(const WindowSpec& desc) {
    if (find(desc.label)) return err("a window labelled \"" + desc.label + "\" exists already");
    ensure_context();

    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = desc.label;
    w->navigation_hook = desc.navigation_hook;
    w->start_url = desc.url;
    // As WebKit will report it once the window shows it.
    auto crash = parse_web_url(desc.crash_url);
    w->crash_url = crash ? crash->href : desc.crash_url;
    auto stopped = parse_web_url(desc.stopped_url);
    w->stopped_url = stopped ? stopped->href : desc.stopped_url;
    if (w->stopped_url.empty()) w->stopped_url = w->crash_url;
    w->offscreen = desc.offscreen;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (desc.navigation_hook) listen_for_announcements(*w, ucm);
    wire_bridge(ucm, desc.label);
    add_local_page_fonts(ucm);
    if (!desc.page_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(desc.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }

    // Under automation the driver reaches every window a user can see (the Printers window as
    // well as the main one); the never-shown ticket window stays out of its window list.
    const bool automated = options_.automation && !desc.offscreen;
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", ucm,
                                           "is-controlled-by-automation", automated, nullptr));
    g_object_unref(ucm);
    if (automated && desc.label == "main") automation_view_ = w->view;

    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (desc.navigation_hook && !enable_navigation_api(settings)) {
        g_warning("this WebKit has no Navigation API: refused navigations end the page's requests");
    }

    if (desc.offscreen) {
        // A view that is realized but never shown counts as hidden: WebKit throttles its timers
        // and stops its animation frames after about 30 s. An offscreen window is drawn, so its
        // page runs at full speed, yet it never reaches the screen, the taskbar or the focus.
        w->window = gtk_offscreen_window_new();
        gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
        gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
        gtk_widget_set_size_request(GTK_WIDGET(w->view), desc.width, desc.height);
    } else {
        w->window = gtk_application_window_new(app_);
        gtk_window_set_default_size(GTK_WINDOW(w->window), desc.width, desc.height);
        gtk_widget_set_size_request(GTK_WIDGET(w->view), desc.min_width, desc.min_height);
    }
    gtk_window_set_title(GTK_WINDOW(w->window), desc.title.c_str());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    bool show_now = desc.visible || desc.offscreen;
    if (desc.restore_state && !desc.offscreen) {
        if (auto s = window_state_.get(desc.label)) {
            gtk_window_resize(GTK_WINDOW(w->window), std::max(s->width, desc.min_width),
                              std::max(s->height, desc.min_height));
            if (s->has_position) gtk_window_move(GTK_WINDOW(w->window), s->x, s->y);
            gtk_window_set_decorated(GTK_WINDOW(w->window), s->decorated);
            if (s->maximized) gtk_window_maximize(GTK_WINDOW(w->window));
            if (s->fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
            // A window left visible comes back visible; one left hidden is not hidden again,
            // or the application could start with no window at all.
            show_now = show_now || s->visible;
            w->last = *s;
        }
    }

    g_signal_connect(w->window, "delete-event", G_CALLBACK(WindowSignals::delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(WindowSignals::destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(WindowSignals::configure), w.get());
    guard_navigation(*w);
    guard_dialogs(*w);
    trust_standin_authority(*w);
    if (desc.label == "main") {
        g_signal_connect(w->view, "load-changed", G_CALLBACK(WindowSignals::load_changed), nullptr);
    }
    g_signal_connect(w->view, "close", G_CALLBACK(WindowSignals::view_close), w.get());

    load(*w, desc.url);
    gtk_widget_show(GTK_WIDGET(w->view));
    if (show_now) {
        gtk_widget_show(w->window);
    } else {
        gtk_widget_realize(w->window);
    }
    // A record of a window of this label that was destroyed may wait for its erasure still.
    windows_.insert_or_assign(desc.label, std::move(w));
    return {};
}

Status GtkShell::close_window(std::string_view label) {
    Window* w = find(label);
    if (!w) return err("no window labelled \"" + std::string(label) + "\"");
    // The destroy handler forgets the view at once; its record goes now, outside GTK's handling
    // of the destruction, so that a window of the same label can be made right after.
    gtk_widget_destroy(w->window);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second->destroyed) windows_.erase(it);
    return {};
}

GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed) return nullptr;
    return it->second.get();
}

void GtkShell::remember_state(Window& w) {
    if (!w.window || w.offscreen) return;
    GtkWindow* win = GTK_WINDOW(w.window);
    WindowState s = w.last;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!s.maximized && !s.fullscreen) {
        gtk_window_get_size(win, &s.width, &s.height);
        if (gtk_widget_get_visible(w.window)) {
            gtk_window_get_position(win, &s.x, &s.y);
            s.has_position = true;
        }
    }
    s.visible = gtk_widget_get_visible(w.window);
    s.decorated = gtk_window_get_decorated(win);
    w.last = s;
    window_state_.put(w.label, s);
}

WindowInfo GtkShell::window_info(std::string_view label) {
    WindowInfo info;
    Window* w = find(label);
    if (!w) return info;
    info.exists = true;
    info.visible = !w->offscreen && gtk_widget_get_visible(w->window);
    info.focused = gtk_window_is_active(GTK_WINDOW(w->window));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    info.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return info;
}

Status GtkShell::show(std::string_view label) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    gtk_widget_show(w->window);
    return {};
}

Status GtkShell::hide(std::string_view label) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    remember_state(*w);
    gtk_widget_hide(w->window);
    window_state_.save();
    return {};
}

Status GtkShell::unminimize(std::string_view label) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

Status GtkShell::minimize(std::string_view label) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
}

Status GtkShell::focus(std::string_view label) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

Status GtkShell::set_title(std::string_view label, std::string_view title) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    return {};
}

Status GtkShell::run_script(std::string_view label, std::string_view script) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

std::optional<std::string> GtkShell::current_url(std::string_view label) {
    Window* w = find(label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    return uri ? std::optional<std::string>(uri) : std::nullopt;
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
    Window* w = find(label);
    return w ? w->view : nullptr;
}

GtkWindow* GtkShell::toplevel(std::string_view label) {
    Window* w = find(label);
    return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

}  // namespace kv::gtk
