// A page asked to be printed and then went on at once (print(), then location.href = ...): in a
// browser print() returns only once the page is printed, so such a page never loses its bill.
// Here the print is laid out after the page asked for it, so the main frame's next navigation
// waits until the page has been laid out for the printer; WebKit lets a policy decision be kept
// and made later, and the page's scripts run on meanwhile. A printer that never answers must not
// freeze the window: after a few seconds the navigation goes on all the same, and the print,
// finding its page gone, says it did not print.
#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/gtk/gtk.window.hpp"

namespace kv::gtk {

namespace {

constexpr std::int64_t hold_limit_us = 8 * G_USEC_PER_SEC;

}  // namespace

void GtkShell::hold_page(Window& w) {
    if (w.pages_held++ == 0) w.held_since = g_get_monotonic_time();
}

std::uint64_t GtkShell::document_of(std::string_view label) {
    Window* w = find(label);
    return w ? w->document : 0;
}

void GtkShell::release_page(const std::string& label) {
    Window* w = find(label);
    if (!w) return;
    if (w->pages_held > 0) --w->pages_held;
    if (w->pages_held == 0) let_held_go(*w);
}

bool GtkShell::hold_navigation(Window& w, WebKitPolicyDecision* decision, const Navigation& main,
                               bool by_user) {
    if (w.pages_held == 0) return false;
    const std::int64_t left = w.held_since + hold_limit_us - g_get_monotonic_time();
    if (left <= 0) return false;
    g_object_ref(decision);
    w.held.push_back(HeldNavigation{decision, main, by_user});
    if (!w.hold_source) {
        const auto ms = guint(std::max<std::int64_t>(1, left / 1000));
        // The printer has not let the page go in time: the navigations go on all the same.
        w.hold_source = g_timeout_add(
            ms,
            +[](gpointer data) -> gboolean {
                auto* held = static_cast<Window*>(data);
                held->hold_source = 0;
                g_warning("window \"%s\": a navigation waited for a print in vain",
                          held->label.c_str());
                held->shell->let_held_go(*held);
                return G_SOURCE_REMOVE;
            },
            &w);
    }
    return true;
}

void GtkShell::let_held_go(Window& w) {
    if (w.hold_source) g_source_remove(w.hold_source);
    w.hold_source = 0;
    // In the order the page made them; the handler may hold or start something anew meanwhile.
    std::vector<HeldNavigation> held = std::move(w.held);
    w.held.clear();
    for (auto& h : held) {
        if (!decide_main(w, h.decision, h.navigation, h.by_user)) {
            webkit_policy_decision_use(h.decision);
        }
        g_object_unref(h.decision);
    }
}

}  // namespace kv::gtk
