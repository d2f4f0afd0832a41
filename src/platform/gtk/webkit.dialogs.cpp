#include "platform/gtk/webkit.dialogs.hpp"

#include <string>

#include "platform/gtk/gtk.window.hpp"

namespace kv::gtk {

namespace {

constexpr std::size_t remembered_refusals = 64;

// WebKit's callbacks about dialogs.
struct DialogSignals {
    static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        // Asked before the page is left: WebKit asks only after a user action in the page, and
        // answering it unseen could keep the application from taking the window elsewhere.
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
        const auto decision = w->dialogs.ask(DialogStorm::Clock::now());
        if (decision.answer == DialogStorm::Answer::show) return FALSE;
        if (decision.storm_began) {
            g_warning(
                "window \"%s\": its page asks for dialogs faster than they can be read; "
                "further ones are answered as dismissed until it stops",
                w->label.c_str());
        }
        // Answered as a dismissed dialog: nothing, false, null. Not kept: WebKit closes it when
        // this returns.
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        }
        return TRUE;
    }

    static gboolean page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (g_strcmp0(webkit_user_message_get_name(message), "kv-frame-refused") != 0) {
            return FALSE;
        }
        GVariant* params = webkit_user_message_get_parameters(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
        const char* kind = nullptr;
        const char* origin = nullptr;
        g_variant_get(params, "(&s&s)", &kind, &origin);
        std::string key = std::string(kind) + " " + origin;
        for (const auto& seen : w->refused_logged) {
            if (seen == key) return TRUE;
        }
        w->refused_logged.push_back(key);
        while (w->refused_logged.size() > remembered_refusals) w->refused_logged.pop_front();
        g_message(
            "window \"%s\": a document of %s may not use %s here; not shown, answered as "
            "dismissed",
            w->label.c_str(), origin, kind);
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Each new page is logged again.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<GtkShell::Window*>(data)->refused_logged.clear();
    }
};

}  // namespace

void guard_dialogs(GtkShell::Window& w) {
    g_signal_connect(w.view, "script-dialog", G_CALLBACK(DialogSignals::script_dialog), &w);
    g_signal_connect(w.view, "user-message-received", G_CALLBACK(DialogSignals::page_message), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(DialogSignals::load_changed), &w);
}

}  // namespace kv::gtk
