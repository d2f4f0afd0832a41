#include "platform/gtk/gtk.shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/config.hpp"
#include "base/web_url.hpp"
#include "platform/gtk/cups.printers.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/webkit.bridge.hpp"
#include "platform/gtk/webkit.navigation.hpp"
#include "platform/gtk/webkit.scheme.hpp"
#include "platform/gtk/webkit.tls.hpp"
#include "platform/printers.hpp"

namespace kv::gtk {

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        forget_view();
        if (window) g_signal_handlers_disconnect_by_data(window, this);
    }
    // WebKit may keep a view (and its web process) alive after its window is gone and still
    // emit on it, a crash report of its web process for one: nothing may then reach this record.
    void forget_view() {
        if (!view) return;
        if (auto* ucm = webkit_web_view_get_user_content_manager(view)) {
            g_signal_handlers_disconnect_by_data(ucm, this);
        }
        g_signal_handlers_disconnect_by_data(view, this);
        view = nullptr;
    }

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

    // What tells the main frame's navigations apart before anything is sent (see
    // webkit.navigation.cpp): the addresses the top document announced it is leaving for, and
    // the addresses the application itself asked the view to load. Each is used up by the
    // decision it belongs to.
    std::deque<std::string> announced;
    std::deque<std::string> app_loads;
    std::deque<std::string> decided;  // main-frame navigations let through, for the extension
    std::string app_target;           // where the application itself sent the main frame last
    // The application's own load that WebKit called off when it moved the page to another web
    // process. WebKit may carry it on there by itself without asking the policy again, and then
    // shows the service's redirect answer as an empty page instead of following it (measured:
    // about 1 start in 30 stalled on a blank /desktop/resume). Set until the next decision.
    std::string unasked_restart;
    std::string last_page;    // the last web page the main frame showed, not a redirect answer
    std::string page_before;  // the one before it
    std::int64_t last_page_at = 0;  // when it was shown (µs, monotonic)
                                    // a redirect answer
    std::string committed;  // the main frame's document now, as committed; "" before the first
    std::string start_url;  // where the window starts, and comes back to if its page crashes
    std::deque<std::int64_t> recoveries;  // when the web process had to be replaced (µs)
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

bool is_web_address(std::string_view uri) {
    return uri.starts_with("http:") || uri.starts_with("https:");
}

constexpr std::size_t remembered_recent = 16;

void remember_recent(std::deque<std::string>& list, std::string url) {
    list.push_back(std::move(url));
    while (list.size() > remembered_recent) list.pop_front();
}

// Uses up the oldest entry equal to `url`.
bool take(std::deque<std::string>& list, const std::string& url) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == url) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

void remember_leaving(GtkShell::Window& w, const std::string& url, const std::string& leaving) {
    auto [it, inserted] = w.leaving_for.insert_or_assign(url, leaving);
    if (inserted) w.leaving_order.push_back(url);
    while (w.leaving_order.size() > remembered_navigations) {
        w.leaving_for.erase(w.leaving_order.front());
        w.leaving_order.pop_front();
    }
}

// Test builds can list every call the bridge hands on (KV_BRIDGE_TRACE names the file): end-to-end
// tests count what a hostile page got through. Release builds have no such list.
void trace_bridge_call(const BridgeCall& call) {
    if constexpr (!config::is_release) {
        const char* file = g_getenv("KV_BRIDGE_TRACE");
        if (!file || !*file) return;
        if (FILE* f = std::fopen(file, "a")) {
            std::fprintf(f, "%s %s\n", call.window.c_str(), call.command.c_str());
            std::fclose(f);
        }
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
        std::string url = uri ? uri : "";
        w->unasked_restart.clear();

        // A redirect, of any frame, only ever leads to another web address: a local page, a
        // file (WebKit ends the web process over it), about: or data: are refused.
        if (redirect && !is_web_address(url)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!redirect) {
            // The main frame's, known before anything is sent: the application's own load, or
            // one the top document announced. A refusal here leaves the page exactly as it was,
            // its requests in flight included.
            std::optional<Navigation> main;
            if (take(w->app_loads, url)) {
                main = Navigation{url, ""};
                w->app_target = url;
            } else if (take(w->announced, url)) {
                main = Navigation{url, w->committed};
            }
            if (main) {
                if (!h.navigation(w->label, *main)) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                w->main_url = url;
                if (w->guarded && goes_out(url)) {
                    // The extension may hold an older answer for this address; and its report
                    // of this request is no news.
                    expect(view, url, true);
                    remember_recent(w->decided, url);
                }
                return FALSE;
            }
        }

        Navigation n{url, redirect ? w->main_url : w->committed};
        if (w->guarded && goes_out(n.url) && h.navigation_allowed) {
            // Main frame or iframe, WebKit does not say: decide for the address, let it go on,
            // and let the extension hold it back if it is the main frame's and refused.
            const bool allowed = h.navigation_allowed(w->label, n);
            remember_leaving(*w, n.url, n.leaving);
            expect(view, n.url, allowed);
            return FALSE;
        }
        // Iframes' about:blank and about:srcdoc. The top document reaching about: comes through
        // the page's announcement or the application, and is decided above.
        if (url.starts_with("about:")) return FALSE;
        // Addresses that never go out as requests (the local pages, mail and phone links,
        // file:...), or a view without its extension: decided here, for any frame.
        if (!h.navigation(w->label, n)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!w->guarded) w->main_url = n.url;
        return FALSE;
    }

    static void expect(WebKitWebView* view, const std::string& url, bool allowed) {
        WebKitUserMessage* m =
            webkit_user_message_new("kv-nav-expect", g_variant_new("(sb)", url.c_str(), allowed));
        webkit_web_view_send_message_to_page(view, m, nullptr, nullptr, nullptr);
    }

    // The top document's `navigate` event, from the navigation world (webkit.navigation.cpp).
    static void announced(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value)) return;
        GCharPtr url(jsc_value_to_string(value));
        remember_recent(w->announced, url.get());
    }

    static void load_tracked(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (!w->unasked_restart.empty() && uri && w->unasked_restart == uri) {
            // The restart went past the policy: load it again, this time asked as it should be.
            std::string again = std::move(w->unasked_restart);
            w->unasked_restart.clear();
            auto* shell = w->shell;
            std::string label = w->label;
            shell->post_ui([shell, label, again] {
                if (GtkShell::Window* win = shell->find(label)) shell->load(*win, again);
            });
        }
        const std::string left = std::move(w->committed);
        w->committed = uri ? uri : "";
        w->main_url = w->committed;
        const std::int64_t now = g_get_monotonic_time();
        // WebKit follows a redirect to about:blank or data: without asking anyone: it shows the
        // redirect's own empty answer for an instant, then that page. A web page never leaves
        // the window there: unless the application went there itself, the window goes back to
        // the page it showed before (the one before the redirect's answer, when that is what
        // was just shown).
        const bool blank = w->committed.starts_with("about:") ||
                           w->committed.starts_with("data:") || w->committed.starts_with("blob:");
        if (w->navigation_hook && is_web_address(left) && blank && w->committed != w->app_target &&
            w->shell->may_recover(*w)) {
            const bool instant = now - w->last_page_at < G_USEC_PER_SEC;
            const std::string& back =
                instant && !w->page_before.empty() ? w->page_before : w->last_page;
            if (!back.empty()) w->shell->load(*w, back);
        }
        if (is_web_address(w->committed)) {
            w->page_before = std::move(w->last_page);
            w->last_page = w->committed;
            w->last_page_at = now;
        }
        // Announcements of the document that has gone: whatever they were for will not come.
        w->announced.clear();
        w->decided.clear();
    }

    // A web process that ends (a crash, or WebKit ending it over a hostile answer) leaves a blank
    // window for good: the window starts again on its first page, a few times a minute at most.
    static void web_process_terminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->start_url.empty()) return;
        g_warning("the web process of window \"%s\" ended (%d)", w->label.c_str(), int(reason));
        if (!w->shell->may_recover(*w)) return;
        w->committed.clear();
        w->guarded = false;  // until the new process's extension answers
        w->shell->load(*w, w->start_url);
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
        if (!held && take(w->decided, url)) return TRUE;  // decided before it went out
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

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (uri && !w->app_target.empty() && w->app_target == uri &&
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            w->unasked_restart = uri;
        }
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

    static gboolean terminate(gpointer data) {
        static_cast<GtkShell*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
    }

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
        signal_sources.push_back(g_unix_signal_add(sig, ShellCallbacks::terminate, this));
    }
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    for (guint id : signal_sources) g_source_remove(id);
    return exiting_ ? exit_code_ : status;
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
    w->start_url = desc.url;
    w->offscreen = desc.offscreen;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (desc.navigation_hook) {
        install_navigation_announcer(ucm);
        g_signal_connect(ucm, navigation_announced_signal, G_CALLBACK(ShellCallbacks::announced),
                         w.get());
    }
    install_bridge(ucm, [this, label = desc.label](BridgeCall call, BridgeReply reply) {
        // Only local documents can reach the bridge (webkit.bridge.cpp), whatever the window.
        if (!find(label) || !handlers_.bridge) {
            reply(err("unavailable"));
            return;
        }
        call.window = label;
        trace_bridge_call(call);
        handlers_.bridge(std::move(call), std::move(reply));
    });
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

    g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(ShellCallbacks::focus_in), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(ShellCallbacks::configure), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), w.get());
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(ShellCallbacks::page_message),
                     w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(ShellCallbacks::load_failed), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::load_tracked), w.get());
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::web_process_terminated), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(ShellCallbacks::create), w.get());
    trust_standin_authority(w->view);
    if (desc.label == "main") {
        g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::load_changed),
                         nullptr);
    }
    g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::view_close), w.get());

    load(*w, desc.url);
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
    load(*w, std::string(url));
    return {};
}

bool GtkShell::may_recover(Window& w) {
    // A page that brings itself down again at once is left as it is after a few tries.
    const std::int64_t now = g_get_monotonic_time();
    while (!w.recoveries.empty() && now - w.recoveries.front() > 60 * G_USEC_PER_SEC) {
        w.recoveries.pop_front();
    }
    if (w.recoveries.size() >= 5) return false;
    w.recoveries.push_back(now);
    return true;
}

void GtkShell::load(Window& w, const std::string& url) {
    // WebKit asks about the address in its canonical form.
    auto canonical = parse_web_url(url);
    remember_recent(w.app_loads, canonical ? canonical->href : url);
    webkit_web_view_load_uri(w.view, url.c_str());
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

namespace {

// Kept for the local pages (the language chosen on the login screen lives in local storage). The
// manager never lists the local scheme's origin among its records, so these types are removed
// record by record for the web's origins, and every other type is cleared whole.
constexpr auto kept_types = WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE |
                                                   WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES);

struct Clearing {
    GObjectPtr<WebKitWebsiteDataManager> manager;
    std::function<void(Status)> done;
    GList* records = nullptr;

    ~Clearing() {
        if (records) g_list_free_full(records, GDestroyNotify(webkit_website_data_unref));
    }
    static void finish(Clearing* job, Status s) {
        std::unique_ptr<Clearing> owned(job);
        owned->done(std::move(s));
    }

    static void removed(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorOut error;
        if (webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      error.out())) {
            finish(static_cast<Clearing*>(data), {});
        } else {
            finish(static_cast<Clearing*>(data), err(error.message()));
        }
    }

    static void fetched(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Clearing*>(data);
        GErrorOut error;
        job->records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                                result, error.out());
        if (error) return finish(job, err(error.message()));
        if (!job->records) return finish(job, {});
        webkit_website_data_manager_remove(job->manager.get(), kept_types, job->records, nullptr,
                                           removed, job);
    }

    static void cleared(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Clearing*>(data);
        GErrorOut error;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      error.out())) {
            return finish(job, err(error.message()));
        }
        webkit_website_data_manager_fetch(job->manager.get(), kept_types, nullptr, fetched, job);
    }
};

}  // namespace

void GtkShell::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Window* w = find(label);
    if (!w) {
        done(missing(label));
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(w->view);
    auto* job = new Clearing{
        GObjectPtr<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager))),
        std::move(done)};
    webkit_website_data_manager_clear(manager,
                                      WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_ALL & ~kept_types),
                                      0, nullptr, Clearing::cleared, job);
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
}

void GtkShell::restart() {
    restart_ = true;
    exit(0);
}

Printers& GtkShell::printers() {
    return *printers_;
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
