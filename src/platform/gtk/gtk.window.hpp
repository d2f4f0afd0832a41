// The record the shell keeps for each of its windows, shared by the files of the Linux shell
// (windows, navigation, bridge, badge, web data). Nothing outside src/platform/gtk includes it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gtk/gtk.shell.hpp"
#include "platform/nav_announce.hpp"
#include "shell/crash_series.hpp"
#include "shell/dialog_storm.hpp"

namespace kv::gtk {

// A navigation the top document announced it is about to make (webkit.navigation.cpp).
using Announcement = NavAnnouncement;

// A main-frame navigation that waits until a silent print has laid out the page it leaves
// (webkit.page_hold.cpp). Holds a reference on its decision.
struct HeldNavigation {
    WebKitPolicyDecision* decision = nullptr;
    Navigation navigation;
    bool by_user = false;
};

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        if (retry_source) g_source_remove(retry_source);
        if (watch_source) g_source_remove(watch_source);
        if (hold_source) g_source_remove(hold_source);
        for (auto& h : held) g_object_unref(h.decision);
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
    // Who sent the main frame to `main_url`: the top document itself (or the application), and
    // by a user action there. Redirects keep what their first address had.
    bool main_by_top = true;
    bool main_by_user = false;
    std::unordered_map<std::string, std::string> leaving_for;  // address -> page it leaves
    std::deque<std::string> leaving_order;

    // What tells the main frame's navigations apart before anything is sent (see
    // webkit.navigation.cpp): the addresses the top document announced it is leaving for, and
    // the addresses the application itself asked the view to load. Each is used up by the
    // decision it belongs to.
    std::deque<Announcement> announced;
    std::int64_t clicked_at = INT64_MIN / 2;  // the top document's last click (µs, monotonic)
    std::deque<std::string> app_loads;
    std::deque<std::string> decided;  // main-frame navigations let through, for the extension
    std::string app_target;           // where the application itself sent the main frame last
    // The application's own load of a web address (the service at start, after sign-in, after
    // the hand-over), watched until the window shows a page: the local page it leaves waits for
    // it and offers nothing meanwhile. "" when none is watched.
    std::string watched;
    guint watch_source = 0;   // when it is given up on, unless something shows first
    std::string last_page;    // the last web page the main frame showed, not a redirect answer
    std::string page_before;  // the one before it
    std::int64_t last_page_at = 0;  // when it was shown (µs, monotonic)
    std::string committed;    // the main frame's document now, as committed; "" before the first
    std::string start_url;    // where the window starts, and comes back to if its page crashes
    std::string crash_url;    // where it waits when the page keeps crashing ("": start_url)
    std::string stopped_url;  // the same when the web process is what keeps ending
    bool engine_failing = false;  // the latest failure was the web process ending
    CrashSeries crashes;          // when the web process had to be replaced, and the next wait
    guint retry_source = 0;       // the pending try, if any

    // The page's own dialogs, and what documents of other origins were refused, as logged
    // since the page was shown (webkit.dialogs.cpp).
    DialogStorm dialogs;
    std::deque<std::string> refused_logged;

    // The main frame's document: a number that counts up at each commit, and whether the
    // navigation that brought it was the top document's own or the application's.
    std::uint64_t document = 0;
    bool document_by_top = true;
    // Silent prints that keep the window on its page until they have laid it out, since when,
    // and the main-frame navigations that wait for them meanwhile (webkit.page_hold.cpp).
    int pages_held = 0;
    std::int64_t held_since = 0;  // µs, monotonic
    std::vector<HeldNavigation> held;
    guint hold_source = 0;

    // Downloads let through, by address, for the download they start (webkit.download.cpp).
    std::deque<std::string> downloads;
};

inline Status no_such_window(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

}  // namespace kv::gtk
