// Desktop notifications, sent to the session's notification server over D-Bus.
#include <string>
#include <utility>

#include "base/config.hpp"
#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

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

}  // namespace kv::gtk
