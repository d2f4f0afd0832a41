#include "platform/gtk/gtk.shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <utility>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/webkit.bridge.hpp"
#include "platform/gtk/webkit.scheme.hpp"
#include "platform/gtk/webkit.tls.hpp"
#include "platform/printers.hpp"

namespace kv::gtk {

std::unique_ptr<Printers> make_cups_printers();

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool navigation_hook = false;
    bool offscreen = false;
    bool destroyed = false;
    WindowState last;  // geometry while neither maximised nor full screen

    // Main-frame navigation policy (see webext/nav_guard.cpp). `guarded` once the view's web
    // process extension answered: from then on, web navigations are decided per address and held
    // back there when they turn out to be the main frame's.
    bool guarded = false;
    std::string main_url;  // the main frame's latest address, for redirects
    std::unordered_map<std::string, std::string> leaving_for;  // address -> page it leaves
    std::deque<std::string> leaving_order;
};

namespace {

Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

constexpr const char* stopped_path = "/.kv-navigation-held";
constexpr std::size_t remembered_navigations = 512;

// The local address a held-back main-frame request is turned into: served by nobody, so it fails
// at once and the page stays.
std::string stopped_address() {
    return std::string(config::local_origin) + stopped_path;
}

// Navigations the web process extension can hold back: those that go out as requests.
bool goes_out(std::string_view uri) {
    return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("data:") ||
           uri.starts_with("blob:");
}

void remember_leaving(GtkShell::Window& w, const std::string& url, const std::string& leaving) {
    auto [it, inserted] = w.leaving_for.insert_or_assign(url, leaving);
    if (inserted) w.leaving_order.push_back(url);
    while (w.leaving_order.size() > remembered_navigations) {
        w.leaving_for.erase(w.leaving_order.front());
        w.leaving_order.pop_front();
    }
}

}  // namespace

// The C callbacks of GTK and WebKit, friends of the shell.
struct ShellCallbacks {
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
        w->view = nullptr;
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

    static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto& h = w->shell->handlers_;
        if (!w->navigation_hook || !h.navigation) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool redirect = webkit_navigation_action_is_redirect(action);
        const char* current = webkit_web_view_get_uri(view);
        Navigation n{uri ? uri : "", redirect ? w->main_url : (current ? current : "")};

        if (w->guarded && goes_out(n.url) && h.navigation_allowed) {
            // Main frame or iframe, WebKit does not say: decide for the address, let it go on,
            // and let the extension hold it back if it is the main frame's and refused.
            const bool allowed = h.navigation_allowed(w->label, n);
            remember_leaving(*w, n.url, n.leaving);
            WebKitUserMessage* m = webkit_user_message_new(
                "kv-nav-expect", g_variant_new("(sb)", n.url.c_str(), allowed));
            webkit_web_view_send_message_to_page(view, m, nullptr, nullptr, nullptr);
            return FALSE;
        }
        // Addresses that never go out as requests (the local pages, about:, mail and phone
        // links, file:...), or a view without its extension: decided here, for any frame.
        if (!h.navigation(w->label, n)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!w->guarded) w->main_url = n.url;
        return FALSE;
    }

    static gboolean page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        const char* name = webkit_user_message_get_name(message);
        if (g_strcmp0(name, "kv-nav-ready") == 0) {
            w->guarded = w->navigation_hook;
            return TRUE;
        }
        if (g_strcmp0(name, "kv-nav-main") != 0) return FALSE;
        GVariant* params = webkit_user_message_get_parameters(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbs)"))) return TRUE;
        const char* url = nullptr;
        const char* from = nullptr;
        gboolean held = FALSE;
        g_variant_get(params, "(&sb&s)", &url, &held, &from);
        auto& h = w->shell->handlers_;
        if (!w->navigation_hook || !h.navigation) return TRUE;
        Navigation n{url, from};
        if (auto it = w->leaving_for.find(n.url); it != w->leaving_for.end()) {
            n.leaving = it->second;
        }
        const bool allowed = h.navigation(w->label, n);
        if (held) {
            // Refused when it was asked, allowed now (the policy learnt something in between):
            // go there after all.
            if (allowed) webkit_web_view_load_uri(view, n.url.c_str());
        } else if (allowed) {
            w->main_url = n.url;
        } else {
            webkit_web_view_stop_loading(view);
        }
        return TRUE;
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*,
                                gpointer) {
        // A navigation held back by the policy: no error page, the current page stays.
        return g_strcmp0(uri, stopped_address().c_str()) == 0;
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

    // window.open and target=_blank: the application never opens a second browser window.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (w->window) gtk_widget_destroy(w->window);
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
    windows_.clear();
    if (app_) g_object_unref(app_);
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
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    return exiting_ ? exit_code_ : status;
}

void GtkShell::on_activate() {
    if (started_) {
        if (handlers_.second_launch) handlers_.second_launch();
        return;
    }
    started_ = true;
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
    for (auto& [label, w] : windows_) {
        if (w->window) remember_state(*w);
    }
    window_state_.save();
    if (handlers_.exit) handlers_.exit();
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
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(ShellCallbacks::automation_started), this);
    }
}

void GtkShell::install_navigation_guard() {
    std::filesystem::path dir = options_.extension_dir;
    if (dir.empty()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) dir = exe.parent_path() / "webext";
    }
    std::error_code ec;
    extension_found_ = !dir.empty() && std::filesystem::exists(dir / "kv_webext.so", ec);
    if (!extension_found_) {
        // Without it the policy still holds, for iframes too: safe, but iframes of service pages
        // are then treated like the page itself.
        g_warning(
            "web process extension not found in %s: the navigation policy applies to every "
            "frame",
            dir.c_str());
        return;
    }
    webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new_string(stopped_address().c_str()));
}

Status GtkShell::create_window(const WindowSpec& desc) {
    if (find(desc.label)) return err("a window labelled \"" + desc.label + "\" exists already");
    ensure_context();

    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = desc.label;
    w->navigation_hook = desc.navigation_hook;
    w->offscreen = desc.offscreen;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    install_bridge(ucm, [this, label = desc.label](BridgeCall call, BridgeReply reply) {
        Window* win = find(label);
        // Any page in a view can post to the handler: only a local page is heard, and a remote
        // page gets the same answer whatever it sends.
        if (!win || !win->view || !is_local_uri(webkit_web_view_get_uri(win->view)) ||
            !handlers_.bridge) {
            reply(err("unavailable"));
            return;
        }
        call.window = label;
        handlers_.bridge(std::move(call), std::move(reply));
    });
    if (!desc.page_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(desc.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }

    const bool automated = options_.automation && desc.label == "main";
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", ucm,
                                           "is-controlled-by-automation", automated, nullptr));
    g_object_unref(ucm);
    if (automated) automation_view_ = w->view;

    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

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

    g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(ShellCallbacks::focus_in), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(ShellCallbacks::configure), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), w.get());
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(ShellCallbacks::page_message),
                     w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(ShellCallbacks::load_failed), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(ShellCallbacks::create), w.get());
    trust_standin_authority(w->view);
    if (desc.label == "main") {
        g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::load_changed),
                         nullptr);
    }
    g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::view_close), w.get());

    webkit_web_view_load_uri(w->view, desc.url.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (show_now) {
        gtk_widget_show(w->window);
    } else {
        gtk_widget_realize(w->window);
    }
    windows_.emplace(desc.label, std::move(w));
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
    if (!w) return missing(label);
    gtk_widget_show(w->window);
    return {};
}

Status GtkShell::hide(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    remember_state(*w);
    gtk_widget_hide(w->window);
    window_state_.save();
    return {};
}

Status GtkShell::unminimize(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

Status GtkShell::focus(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

Status GtkShell::set_title(std::string_view label, std::string_view title) {
    Window* w = find(label);
    if (!w) return missing(label);
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    return {};
}

Status GtkShell::navigate(std::string_view label, std::string_view url) {
    Window* w = find(label);
    if (!w) return missing(label);
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
}

Status GtkShell::run_script(std::string_view label, std::string_view script) {
    Window* w = find(label);
    if (!w) return missing(label);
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

// Linux has no taskbar overlay: the badge is drawn into the bottom-right corner of every size of
// the window icon, which is what panels and window lists show.
Status GtkShell::set_badge(std::string_view label, std::uint32_t count) {
    Window* w = find(label);
    if (!w) return missing(label);
    if (count == 0) {
        gtk_window_set_icon_list(GTK_WINDOW(w->window), nullptr);  // back to the default icons
        return {};
    }
    GObjectPtr<GdkPixbuf> badge(gdk_pixbuf_new_from_resource("/icons/badge.png", nullptr));
    if (!badge) {
        gtk_window_set_icon_list(GTK_WINDOW(w->window), nullptr);
        return err("the badge image cannot be read");
    }
    GList* icons = nullptr;
    GList* defaults = gtk_window_get_default_icon_list();  // the list is ours, the icons are not
    for (GList* l = defaults; l; l = l->next) {
        auto* base = GDK_PIXBUF(l->data);
        GdkPixbuf* icon = gdk_pixbuf_copy(base);
        const int size = gdk_pixbuf_get_width(icon);
        const int mark = std::max(8, size * 5 / 8);
        const int at = size - mark;
        const double scale = double(mark) / gdk_pixbuf_get_width(badge.get());
        gdk_pixbuf_composite(badge.get(), icon, at, at, mark, mark, at, at, scale, scale,
                             GDK_INTERP_BILINEAR, 255);
        icons = g_list_append(icons, icon);
    }
    g_list_free(defaults);
    gtk_window_set_icon_list(GTK_WINDOW(w->window), icons);
    g_list_free_full(icons, g_object_unref);
    return {};
}

Status GtkShell::request_attention(std::string_view label, bool on) {
    Window* w = find(label);
    if (!w) return missing(label);
    gtk_window_set_urgency_hint(GTK_WINDOW(w->window), on);
    return {};
}

void GtkShell::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Window* w = find(label);
    if (!w) {
        done(missing(label));
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(w->view);
    auto* boxed = new std::function<void(Status)>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Status)>> done(
                static_cast<std::function<void(Status)>*>(data));
            GErrorOut error;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                         result, error.out())) {
                (*done)({});
            } else {
                (*done)(err(error.message()));
            }
        },
        boxed);
}

void GtkShell::notify(std::string title, std::string body) {
    post_ui([this, title = std::move(title), body = std::move(body)] {
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
        if (!bus) return;  // no session bus: nobody to tell
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(std::string(config::app_id).c_str()));
        // Asynchronous on purpose: a notification server that hangs must never hold up the
        // window or a ticket. The answer is not needed.
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", std::string(config::product_name).c_str(), 0u, "",
                          title.c_str(), body.c_str(), nullptr, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    });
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
    g_application_quit(G_APPLICATION(app_));
}

void GtkShell::restart() {
    restart_ = true;
    exit(0);
}

Printers& GtkShell::printers() {
    return *printers_;
}

}  // namespace kv::gtk
