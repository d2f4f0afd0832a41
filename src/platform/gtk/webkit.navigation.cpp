#include "platform/gtk/webkit.navigation.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/config.hpp"
#include "base/web_url.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"
#include "platform/nav_announce.hpp"

namespace kv::gtk {

namespace {

// Its own world: the page's scripts can neither see the handler nor remove the listener, and
// the listener is added before any script of the page runs. Same-document navigations never
// reach decide-policy and are not announced.
constexpr const char* announce_world = "kv-nav";
// The announcing script's channel: the world's own message handler.
constexpr const char* announce_channel = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kvNav;
  return handler ? (m) => handler.postMessage(m) : null;
})())JS";

// How soon after a click in the top document a step back or forward counts as the user's.
constexpr std::int64_t clicked_within_us = G_USEC_PER_SEC;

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

// How long the application's own load of a web address may go without any answer (as long as the
// service client waits on a stalled answer), and how long the window may stay where it was once
// that load ended showing nothing, before the window is given up on: the page it was to leave
// waits for it with nothing to offer, and would wait for ever.
constexpr guint answer_wait_s = 20;
constexpr guint dead_end_wait_s = 5;

// A failure that leaves the window with nothing to act on. Not one: a navigation that another
// one replaced or that the policy or a download took over; the page stays as it was then.
bool lost_the_page(const GError* error) {
    if (!error) return false;
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
        error->domain == WEBKIT_PLUGIN_ERROR) {
        return false;
    }
    return !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

void remember_recent(std::deque<std::string>& list, std::string url) {
    list.push_back(std::move(url));
    while (list.size() > remembered_recent) list.pop_front();
}

// The service's origin as a document reports it (`self.origin`): https, the host, and the port
// unless it is the default one.
std::string service_origin_text() {
    auto u = parse_web_url(config::service_base);
    if (!u || u->scheme != "https" || !u->host) return "";
    return "https://" + *u->host + (u->port ? ":" + *u->port : "");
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

void install_navigation_announcer(WebKitUserContentManager* ucm) {
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "kvNav",
                                                                         announce_world);
    const std::string announce_script = navigation_announcer_script(announce_channel, {.clicks = true, .requests = true});
    WebKitUserScript* script = webkit_user_script_new_for_world(
        announce_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, announce_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

bool enable_navigation_api(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(f), "NavigationAPI") == 0) {
            webkit_settings_set_feature_enabled(settings, f, TRUE);
            found = true;
            break;
        }
    }
    webkit_feature_list_unref(features);
    return found;
}

// WebKit's callbacks about the main frame's navigations and its web process.
struct NavigationSignals {
    static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return w->shell->decide_download(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto& h = w->shell->handlers_;
        if (!w->navigation_hook || !h.navigation) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool redirect = webkit_navigation_action_is_redirect(action);
        std::string url = uri ? uri : "";

        // An address that only asks the application to act: the top document's request was
        // taken when it announced it; from anyone else it is nothing. It never loads.
        if (h.acts_at_once && h.acts_at_once(url)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }

        // A redirect, of any frame, only ever leads to another web address: a local page, a
        // file (WebKit ends the web process over it), about: or data: are refused.
        if (redirect && !is_web_address(url)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!redirect && refused_traversal(*w, action, url)) {
            g_message(
                "window \"%s\": a step back or forward in its history that no one asked "
                "for was refused",
                w->label.c_str());
            take_announcement(w->announced, url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!redirect) {
            // The main frame's, known before anything is sent: the application's own load, or
            // one the top document announced. A refusal here leaves the page exactly as it was,
            // its requests in flight included.
            std::optional<Navigation> main;
            bool by_user = false;
            if (take_address(w->app_loads, url)) {
                main = Navigation{url, "", true};
                w->app_target = url;
            } else if (auto a = take_announcement(w->announced, url)) {
                main = Navigation{url, w->committed, true};
                by_user = a->by_user || webkit_navigation_action_is_user_gesture(action);
                if (a->download) return w->shell->decide_link_download(*w, decision, url, by_user);
            } else if (w->shell->options_.automation && url != w->committed &&
                       (w->committed.empty() ||
                        g_strcmp0(webkit_web_view_get_uri(view), uri) == 0)) {
                // A test driver's own navigation (automation builds only): the view already
                // shows the address it was asked to load, or nothing has been shown yet (a driver
                // that navigates at once, before the first page commits, so no frame exists that
                // could have started it). Taken as the top document's.
                main = Navigation{url, w->committed, true};
            }
            if (main) {
                // A silent print still has to lay out the page this one would leave.
                if (w->shell->hold_navigation(*w, decision, *main, by_user)) return TRUE;
                return w->shell->decide_main(*w, decision, *main, by_user);
            }
        }

        // Nothing the top document announced: an iframe's navigation, or the main frame's that
        // another frame started (`top.location` set from inside an iframe: the top document is
        // never told). A redirect belongs to whoever started what it redirects.
        Navigation n{url, redirect ? w->main_url : w->committed, redirect && w->main_by_top};
        if (!redirect && url.starts_with("about:")) {
            // about:srcdoc is an iframe's own content. An iframe refused about:blank keeps the
            // empty document it starts with, which is that page already; a top window sent there
            // by a frame inside it would lose its page.
            if (url == "about:srcdoc") return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (w->guarded && goes_out(n.url) && h.navigation_check) {
            // Main frame or iframe, WebKit does not say: decide for the address, let it go on,
            // and let the extension hold it back if it is the main frame's and refused. An
            // address no frame may go to is refused here, whichever frame it is: the page stays
            // as it was, its requests included.
            const FrameCheck check = h.navigation_check(w->label, n);
            if (check == FrameCheck::refused) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            remember_leaving(*w, n.url, n.leaving);
            expect(view, n.url, check == FrameCheck::allowed);
            return FALSE;
        }
        // Addresses that never go out as requests (the local pages, mail and phone links,
        // file:...), or a view without its extension: decided here, for any frame.
        if (!h.navigation(w->label, n)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!w->guarded) {
            w->main_url = n.url;
            w->main_by_top = n.by_top;
            if (!redirect) w->main_by_user = false;
        }
        return FALSE;
    }

    // A step back or forward in the window's history (history.back(), go(-1)) that no user
    // action started: a script of the page, or of a frame in it, would take the window off the
    // page and its typed text. Refused, whichever frame it is for (WebKit does not say): a
    // frame's own history is no loss. One the user started (a click in the top document, on its
    // own Back button say, just before) goes on.
    static bool refused_traversal(GtkShell::Window& w, WebKitNavigationAction* action,
                                  const std::string& url) {
        if (!w.navigation_hook) return false;
        if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            return false;
        }
        if (webkit_navigation_action_is_user_gesture(action)) return false;
        for (const auto& a : w.announced) {
            if (a.url == url && a.by_user) return false;
        }
        return g_get_monotonic_time() - w.clicked_at >= clicked_within_us;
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
        GCharPtr text(jsc_value_to_string(value));
        const std::string_view message = text.get();
        if (message == click_mark) {
            w->clicked_at = g_get_monotonic_time();
            return;
        }
        auto a = read_announcement(message);
        if (!a) return;
        // A request by event: the page itself can send one, so it only ever asks for what acts
        // at once, and says nothing about where the page goes.
        auto& h = w->shell->handlers_;
        const bool acts = h.acts_at_once && h.acts_at_once(a->url);
        if (a->request && !acts) return;
        if (w->navigation_hook && h.navigation && acts) {
            // Acted on now: the page may go on to another address at once (print(), then
            // location.href = ...), which would call this navigation off before it is decided.
            Navigation n{a->url, w->committed, true};
            n.by_user = a->by_user || a->acted;
            n.document = w->document;
            n.document_by_top = w->document_by_top;
            (void)h.navigation(w->label, n);
            return;
        }
        w->announced.push_back(std::move(*a));
        while (w->announced.size() > remembered_recent) w->announced.pop_front();
    }

    static void watch(GtkShell::Window& w, guint seconds) {
        if (w.watch_source) g_source_remove(w.watch_source);
        w.watch_source = g_timeout_add_seconds(seconds, watch_ended, &w);
    }

    static void unwatch(GtkShell::Window& w) {
        w.watched.clear();
        if (w.watch_source) g_source_remove(w.watch_source);
        w.watch_source = 0;
    }

    // The watched load got no answer in time, or ended showing nothing and nothing came after
    // it: the window waits on its crash page, which says what is wrong and offers to try again.
    static gboolean watch_ended(gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->watch_source = 0;
        if (w->destroyed || !w->view || w->watched.empty()) return G_SOURCE_REMOVE;
        g_warning("window \"%s\" did not get to %s", w->label.c_str(), w->watched.c_str());
        w->watched.clear();
        w->engine_failing = false;
        webkit_web_view_stop_loading(w->view);
        w->shell->wait_on_crash_page(*w, on_crash_page(*w));
        return G_SOURCE_REMOVE;
    }

    // The crash page may have come as a new fragment of the page already there, which commits
    // nothing: the view's address tells.
    static bool on_crash_page(GtkShell::Window& w) {
        if (w.crash_url.empty()) return false;
        return showing(w, w.crash_url) || showing(w, w.stopped_url);
    }

    static bool showing(GtkShell::Window& w, const std::string& url) {
        return w.committed == url ||
               (w.view && g_strcmp0(webkit_web_view_get_uri(w.view), url.c_str()) == 0);
    }

    static void load_tracked(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) {
            if (w->watched.empty()) return;
            // An answer (or a new start) restarts the wait for the next; a load that ended
            // without showing anything leaves a short while for what comes after it (the
            // sign-out or hand-over that a refused address leads to).
            watch(*w, event == WEBKIT_LOAD_FINISHED ? dead_end_wait_s : answer_wait_s);
            return;
        }
        unwatch(*w);
        const char* uri = webkit_web_view_get_uri(view);
        const std::string left = std::move(w->committed);
        w->committed = uri ? uri : "";
        w->main_url = w->committed;
        ++w->document;
        w->document_by_top = w->main_by_top;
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
    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->start_url.empty()) return;
        g_warning("the web process of window \"%s\" ended (%d)", w->label.c_str(), int(reason));
        const bool on_crash_page = !w->crash_url.empty() &&
                                   (w->committed == w->crash_url || w->committed == w->stopped_url);
        w->committed.clear();
        w->guarded = false;  // until the new process's extension answers
        w->engine_failing = true;
        w->shell->after_crash(*w, on_crash_page);
    }

    // The later try after a series of crashes: the first page again, unless the window has moved
    // on meanwhile (Try again on the offline screen, say).
    static gboolean retry(gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->retry_source = 0;
        if (w->destroyed || !w->view) return G_SOURCE_REMOVE;
        const bool waiting = w->committed.empty() || on_crash_page(*w);
        if (waiting) w->shell->load(*w, w->start_url);
        return G_SOURCE_REMOVE;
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
        if (!held && take_address(w->decided, url)) return TRUE;  // decided before it went out
        // Not decided as the main frame's before it went out: the top document did not start it,
        // unless it is a redirect of something it did start.
        const bool redirected = from && *from;
        Navigation n{url, from, redirected && w->main_by_top};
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
            w->main_by_top = n.by_top;
            if (!redirected) w->main_by_user = false;
        } else {
            webkit_web_view_stop_loading(view);
        }
        return TRUE;
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        // A navigation held back by the policy: no error page, the current page stays.
        if (g_strcmp0(uri, stopped_address().c_str()) == 0) return TRUE;
        if (w->crash_url.empty() || !lost_the_page(error)) return FALSE;
        // WebKit would show a bare page with the error's text and nothing to act on, and the
        // local page that was waiting to be left would be gone (seen at start, under load: the
        // engine called off /desktop/resume itself). The window starts again instead, or waits
        // on its crash page when that keeps happening.
        g_warning("window \"%s\" could not load %s: %s", w->label.c_str(), uri ? uri : "",
                  error->message);
        unwatch(*w);
        w->engine_failing = false;
        auto* shell = w->shell;
        std::string label = w->label;
        // After WebKit has finished with this load: a load started now would be reported ended.
        shell->post_ui([shell, label] {
            if (GtkShell::Window* win = shell->find(label)) {
                shell->after_crash(*win, on_crash_page(*win));
            }
        });
        return TRUE;
    }

    // window.open and target=_blank: the application never opens a second browser window.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

gboolean GtkShell::decide_main(Window& w, WebKitPolicyDecision* decision, const Navigation& main,
                               bool by_user) {
    if (w.destroyed || !w.view) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!handlers_.navigation(w.label, main)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    w.main_url = main.url;
    w.main_by_top = true;
    w.main_by_user = by_user;
    if (w.guarded && goes_out(main.url)) {
        // The extension may hold an older answer for this address; and its report of this
        // request is no news.
        NavigationSignals::expect(w.view, main.url, true);
        remember_recent(w.decided, main.url);
    }
    return FALSE;
}

void GtkShell::listen_for_announcements(Window& w, WebKitUserContentManager* ucm) {
    install_navigation_announcer(ucm);
    g_signal_connect(ucm, navigation_announced_signal, G_CALLBACK(NavigationSignals::announced),
                     &w);
}

void GtkShell::guard_navigation(Window& w) {
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(NavigationSignals::decide_policy), &w);
    g_signal_connect(w.view, "user-message-received", G_CALLBACK(NavigationSignals::page_message),
                     &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(NavigationSignals::load_failed), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(NavigationSignals::load_tracked), &w);
    g_signal_connect(w.view, "web-process-terminated",
                     G_CALLBACK(NavigationSignals::web_process_terminated), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(NavigationSignals::create), &w);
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
    // The extension also keeps documents of other origins from showing dialogs, printing or
    // taking the window back (webext/foreign_frames.cpp).
    const std::string service = service_origin_text();
    const std::string local(config::local_origin);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_,
        g_variant_new("(sss)", stopped_address().c_str(), service.c_str(), local.c_str()));
}

Status GtkShell::navigate(std::string_view label, std::string_view url) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
    load(*w, std::string(url));
    return {};
}

bool GtkShell::may_recover(Window& w) {
    // A page that brings itself down again at once is given up on after a few tries.
    return w.crashes.may_recover(CrashSeries::Clock::now());
}

void GtkShell::after_crash(Window& w, bool on_crash_page) {
    if (may_recover(w)) {
        load(w, w.start_url);
        return;
    }
    wait_on_crash_page(w, on_crash_page);
}

void GtkShell::wait_on_crash_page(Window& w, bool on_crash_page) {
    // Given up for now, yet never a blank window: it waits on its crash page (the offline
    // screen, whose Try again works at once) and tries its first page again later, each wait
    // twice as long as the last. When it is the web process that keeps ending, the screen says
    // so: the network, and the service, may well be fine.
    const std::string& page = w.engine_failing ? w.stopped_url : w.crash_url;
    if (!w.crash_url.empty() && (!on_crash_page || !NavigationSignals::showing(w, page))) {
        load(w, page);
    }
    const auto wait = w.crashes.next_wait(CrashSeries::Clock::now());
    if (w.retry_source) g_source_remove(w.retry_source);
    w.retry_source = g_timeout_add_seconds(guint(wait.count()), NavigationSignals::retry, &w);
}

void GtkShell::load(Window& w, const std::string& url) {
    // WebKit asks about the address in its canonical form.
    auto canonical = parse_web_url(url);
    std::string href = canonical ? canonical->href : url;
    remember_recent(w.app_loads, href);
    if (w.navigation_hook && !w.crash_url.empty() && is_web_address(href)) {
        w.watched = href;
        NavigationSignals::watch(w, answer_wait_s);
    } else {
        // Whatever else the application loads (a local page) replaces the watched load.
        NavigationSignals::unwatch(w);
    }
    webkit_web_view_load_uri(w.view, url.c_str());
}

}  // namespace kv::gtk
