// The count of waiting things on a window's icon, and the window asking for attention.
#include <algorithm>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"

namespace kv::gtk {

// Linux has no taskbar overlay: the badge is drawn into the bottom-right corner of every size of
// the window icon, which is what panels and window lists show.
Status GtkShell::set_badge(std::string_view label, std::uint32_t count) {
    Window* w = find(label);
    if (!w) return no_such_window(label);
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
    if (!w) return no_such_window(label);
    gtk_window_set_urgency_hint(GTK_WINDOW(w->window), on);
    return {};
}

}  // namespace kv::gtk
