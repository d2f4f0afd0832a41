// Desktop notifications, sent to the session's notification server over D-Bus.
#include <string>
#include <utility>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

namespace {

// Bodies carry the service's texts (order summaries, station names): on a server that reads
// markup in them, a link or an image in such a text would be followed.
std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

struct NotifySignals {
    static void capabilities(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorOut error;
        GVariant* answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        // The shell may be gone: a cancelled call is never its business.
        if (error && g_error_matches(*error.out(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* shell = static_cast<GtkShell*>(data);
        // A server that does not say (it hangs, or fails) gets escaped text: markup shown as
        // text is the lesser harm.
        bool markup = true;
        if (answer) {
            GVariantIter* caps = nullptr;
            g_variant_get(answer, "(as)", &caps);
            markup = false;
            const char* cap = nullptr;
            while (g_variant_iter_loop(caps, "&s", &cap)) {
                if (g_strcmp0(cap, "body-markup") == 0) markup = true;
            }
            g_variant_iter_free(caps);
            g_variant_unref(answer);
        }
        shell->notify_markup_ = markup;
        shell->notify_caps_known_ = true;
        auto waiting = std::move(shell->notify_waiting_);
        shell->notify_waiting_.clear();
        for (auto& [title, body] : waiting) shell->send_notification(title, body);
    }
};

void GtkShell::notify(std::string title, std::string body) {
    post_ui([this, title = std::move(title), body = std::move(body)] {
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
        if (!bus) return;  // no session bus: nobody to tell
        if (notify_caps_known_) {
            send_notification(title, body);
            return;
        }
        // Whether the server reads markup in bodies, asked once before the first notification.
        notify_waiting_.emplace_back(title, body);
        if (notify_waiting_.size() > 1) return;  // asked already
        if (!notify_cancel_) notify_cancel_.reset(g_cancellable_new());
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, 3000, notify_cancel_.get(), NotifySignals::capabilities, this);
    });
}

void GtkShell::send_notification(const std::string& title, const std::string& body) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (!bus) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(std::string(config::app_id).c_str()));
    const std::string text = notify_markup_ ? escape_markup(body) : body;
    // Asynchronous on purpose: a notification server that hangs must never hold up the window or
    // a ticket. The answer is not needed.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(config::product_name).c_str(), 0u, "",
                      title.c_str(), text.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace kv::gtk
