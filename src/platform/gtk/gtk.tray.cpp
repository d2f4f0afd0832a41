// The tray icon on Linux: a StatusNotifierItem of our own over GDBus with its menu on the dbusmenu
// protocol, for panels that host such items (KDE, XFCE, Cinnamon, GNOME's AppIndicator extension);
// and a GtkStatusIcon (XEmbed) with the same menu while no StatusNotifierWatcher is on the bus.
// Both show one menu model, so a check mark clicked in one shows in the other.
#include "platform/gtk/gtk.tray.hpp"

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.dbusmenu.hpp"
#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

namespace {

// The watcher is looked up by its well-known bus name, and the same string serves as its interface
// name in the registration call below; the item and its menu are exported at these two object
// paths on our own connection.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

// Introspection data for the one interface exported at item_path. Only the properties listed here
// are asked of item_property, and only these four methods reach method_call.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon size as the item protocol wants it: ARGB32, each pixel in network byte order.
GVariant* pixmap_variant(GdkPixbuf* pixbuf) {
    // The result is one (width, height, bytes) entry of the a(iiay) arrays served by the pixmap
    // properties.
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    // The row stride can be larger than width times channels because of row padding, so each
    // source row is found through the stride and not through the width.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Reads a pixbuf with either three channels (RGB) or four (RGBA). Whichever it is, channels
    // steps from one pixel to the next.
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    // Four bytes for each pixel, packed with no padding: a 16x16 icon takes 1024 bytes.
    std::vector<guchar> argb(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const guchar* p = src + y * stride + x * channels;
            guchar* q = &argb[(std::size_t(y) * w + x) * 4];
            // Alpha is moved to the front. An RGBA pixel (10, 20, 30, 200) comes out as the bytes
            // 200, 10, 20, 30. A pixbuf without alpha gets 255, fully opaque.
            q[0] = alpha ? p[3] : 255;
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
    }
    // The bytes go into the variant when it is made, so argb may be freed when the function
    // returns.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
    return g_variant_new("(ii@ay)", w, h, bytes);
}

}  // namespace

// Holds the tray's menu model and the two ways of showing it: the bus item with its dbusmenu
// export, and the GtkStatusIcon fallback. It also tracks the bus name, the watcher and the
// registration that decide which of the two is visible.
class TrayIcon {
  public:
    TrayIcon(GDBusConnection* bus, TraySpec desc, TrayHandlers handlers);
    ~TrayIcon();
    Status start();
    // A panel shows the icon: a watcher took the item, or an XEmbed tray holds the fallback.
    bool shown() const {
        // A registered item counts as shown even if the fallback was never built. Without
        // registration, the fallback counts only when it is both visible and embedded by a tray.
        if (registered_) return true;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return status_icon_ && gtk_status_icon_get_visible(status_icon_) &&
               gtk_status_icon_is_embedded(status_icon_);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

  private:
    Status build_menu();
    void load_icons();
    Status export_on_bus();
    void show_fallback(bool on);
    void try_register();
    void clicked(std::size_t index);
    void flip_from_gtk(std::size_t index);

    GVariant* item_property(const char* name);
    void method_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
    void popup_menu_at(int x, int y);

    static void on_method_call(GDBusConnection*, const char*, const char*, const char* interface,
                               const char* method, GVariant* params, GDBusMethodInvocation* inv,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const char*, const char*,
                                     const char* interface, const char* name, GError**,
                                     gpointer self);

    TraySpec spec_;
    TrayHandlers handlers_;
    // Indexed in step with widgets_. An index is the key shared by the GTK signal data, DbusMenu's
    // callbacks and clicked.
    std::vector<MenuItemState> items_;  // the model both menus show
    std::vector<GtkWidget*> widgets_;   // in menu_, which owns them
    GObjectPtr<GDBusConnection> bus_;
    NodeInfoPtr node_;
    std::unique_ptr<DbusMenu> dbus_menu_;
    std::string bus_name_;
    // The id of the exported item object. Zero means nothing is registered, and the destructor
    // skips unregistering.
    guint item_registration_ = 0;
    guint name_owner_ = 0;
    guint watch_ = 0;
    bool name_acquired_ = false;
    bool watcher_present_ = false;
    bool registered_ = false;
    // Raised by each registration attempt and by each watcher loss. A watcher reply carrying an
    // older number is ignored.
    guint register_generation_ = 0;
    GtkWidget* menu_ = nullptr;  // owned: a floating reference sunk at creation
    GdkPoint popup_at_{};        // where a panel asked the menu to open
    GtkStatusIcon* status_icon_ = nullptr;
    std::vector<GObjectPtr<GdkPixbuf>> icons_;
    // Set while clicked sets a GTK check mark, so that the activate signal this causes is not
    // handled a second time.
    bool syncing_ = false;

    friend struct TrayCallbacks;
};

struct TrayCallbacks {
    // data is the heap pair made in build_menu for this widget's index. It lives until the signal
    // is disconnected.
    static void menu_activated(GtkMenuItem*, gpointer data) {
        auto* entry = static_cast<std::pair<TrayIcon*, std::size_t>*>(data);
        if (entry->first->syncing_) return;
        entry->first->flip_from_gtk(entry->second);
    }

    static gboolean button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        // A single press of the right button opens the GTK menu at the pointer. The press is not
        // passed to icon_event.
        if (event->button == 3 && event->type == GDK_BUTTON_PRESS) {
            gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
            return TRUE;
        }
        if (tray->handlers_.icon_event) {
            TrayClick click;
            click.button = event->button == 1   ? TrayButton::left
                           : event->button == 2 ? TrayButton::middle
                                                : TrayButton::right;
            click.up = false;
            // GTK sends 2BUTTON_PRESS or 3BUTTON_PRESS for repeated presses, so any type other
            // than a plain press counts as a double click.
            click.double_click = event->type != GDK_BUTTON_PRESS;
            tray->handlers_.icon_event(click);
        }
        return TRUE;
    }

    static gboolean button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        // Right-button releases are swallowed to match the press that opened the menu. Buttons
        // other than 1 and 3 are reported as middle.
        if (event->button == 3 || !tray->handlers_.icon_event) return TRUE;
        TrayClick click;
        click.button = event->button == 1 ? TrayButton::left : TrayButton::middle;
        click.up = true;
        tray->handlers_.icon_event(click);
        return TRUE;
    }

    static void name_acquired(GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        // The name is owned, so registration can go ahead once a watcher is also present.
        tray->name_acquired_ = true;
        tray->try_register();
    }

    static void name_lost(GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        // Only the flag is cleared. registered_ and the visible icon stay as they were until the
        // watcher changes.
        tray->name_acquired_ = false;
    }

    static void watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        tray->watcher_present_ = true;
        // A watcher that has just appeared has no record of the item, even one a former watcher
        // held, so registration starts over.
        tray->registered_ = false;
        tray->try_register();
    }

    static void watcher_vanished(GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        tray->watcher_present_ = false;
        tray->registered_ = false;
        // Makes any registration still waiting for an answer from the departed watcher stale.
        ++tray->register_generation_;
        tray->show_fallback(true);
    }
};

// The watcher's answer to one registration. The tray outlives every call it makes (it lives until
// the process ends), and a generation number drops answers that a newer watcher made stale.
struct RegisterCall {
    TrayIcon* tray;
    guint generation;
};

// bus may be null when the application has no session bus. start then goes straight to the
// fallback.
TrayIcon::TrayIcon(GDBusConnection* bus, TraySpec desc, TrayHandlers handlers)
    : spec_(std::move(desc)), handlers_(std::move(handlers)) {
    if (bus) bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    // The process id makes the bus name unique for each process, so two running programs do not
    // fight over one name.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
}

TrayIcon::~TrayIcon() {
    // Teardown runs in reverse of setup: the watch and the name go first, so no callback arrives
    // during the rest of the teardown; then the bus object and the dbusmenu export.
    if (watch_) g_bus_unwatch_name(watch_);
    if (name_owner_) g_bus_unown_name(name_owner_);
    if (bus_ && item_registration_)
        g_dbus_connection_unregister_object(bus_.get(), item_registration_);
    dbus_menu_.reset();
    if (status_icon_) g_object_unref(status_icon_);
    if (menu_) {
        // Disconnecting runs each connection's destroy notify, which frees its index pair, before
        // the menu and its items are destroyed.
        for (GtkWidget* widget : widgets_) {
            g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 (gpointer)TrayCallbacks::menu_activated, nullptr);
        }
        gtk_widget_destroy(menu_);
        // Drops the reference taken by g_object_ref_sink in build_menu. gtk_widget_destroy alone
        // would leave the menu object alive.
        g_object_unref(menu_);
    }
}

Status TrayIcon::start() {
    // The menu has to be built before export, because DbusMenu is handed items_. The icons have to
    // be loaded before the fallback or item_property can use them.
    if (auto built = build_menu(); !built) return built;
    load_icons();
    if (bus_) {
        if (auto exported = export_on_bus(); !exported) return exported;
    } else {
        // No session bus: no watcher can ever appear, so the XEmbed icon is the tray.
        show_fallback(true);
    }
    return {};
}

Status TrayIcon::build_menu() {
    menu_ = gtk_menu_new();
    if (!menu_) return err("the tray menu could not be made");
    // The menu is never attached to a parent widget, so the floating reference is sunk to make
    // this object its owner.
    g_object_ref_sink(menu_);
    items_.reserve(spec_.menu.size());
    for (const auto& item : spec_.menu) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case TrayEntryKind::item:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
            case TrayEntryKind::check:
                widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                break;
            case TrayEntryKind::separator:
                widget = gtk_separator_menu_item_new();
                break;
        }
        // A failure leaves the widgets made so far in menu_. The destructor cleans them up when
        // the caller discards the tray.
        if (!widget) return err("the tray menu entry \"" + item.id + "\" could not be made");
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        gtk_widget_show(widget);
        // Every entry starts unchecked in the model. A check item shows GTK's own initial mark,
        // which here is also off.
        items_.push_back(MenuItemState{item, false});
        widgets_.push_back(widget);
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // Separators get no activate handler, and clicked ignores them as well.
        if (items_[i].entry.kind == TrayEntryKind::separator) continue;
        // Each connection owns its own pair of tray and index. The destroy notify below deletes it
        // when the handler is disconnected or the widget is finalized.
        auto* data = new std::pair<TrayIcon*, std::size_t>(this, i);
        g_signal_connect_data(
            widgets_[i], "activate", G_CALLBACK(TrayCallbacks::menu_activated), data,
            [](gpointer d, GClosure*) {
                delete static_cast<std::pair<TrayIcon*, std::size_t>*>(d);
            },
            GConnectFlags(0));
    }
    return {};
}

void TrayIcon::load_icons() {
    // The default window icon's own sizes, and the small sizes panels draw, scaled from the largest
    // so they stay crisp. Without the icon files the icon is made without an image.
    GObjectPtr<GdkPixbuf> large(gdk_pixbuf_new_from_resource("/icons/128x128.png", nullptr));
    GObjectPtr<GdkPixbuf> small(gdk_pixbuf_new_from_resource("/icons/32x32.png", nullptr));
    // Falls back to the 32-pixel image as the source when the 128-pixel one is missing. In that
    // case the 48 and 64 sizes are scaled up from 32.
    GdkPixbuf* from = large ? large.get() : small.get();
    if (!from) return;
    // The list is built in increasing size: 16, 22, 24, 32, 48, 64, 128. show_fallback relies on
    // the last entry being the largest.
    for (int size : {16, 22, 24}) {
        icons_.emplace_back(gdk_pixbuf_scale_simple(from, size, size, GDK_INTERP_HYPER));
    }
    if (small) icons_.emplace_back(GDK_PIXBUF(g_object_ref(small.get())));
    for (int size : {48, 64}) {
        icons_.emplace_back(gdk_pixbuf_scale_simple(from, size, size, GDK_INTERP_HYPER));
    }
    if (large) icons_.emplace_back(GDK_PIXBUF(g_object_ref(large.get())));
    // Removes the entries that are null because scaling failed, so every consumer can dereference
    // each pixbuf.
    std::erase_if(icons_, [](const auto& p) { return !p; });
}

Status TrayIcon::export_on_bus() {
    GErrorOut error;
    // Parses the item interface from introspection. node_->interfaces[0] is that single interface.
    node_.reset(g_dbus_node_info_new_for_xml(introspection, error.out()));
    if (!node_) return err(std::string("the tray icon could not be made: ") + error.message());
    static const GDBusInterfaceVTable vtable = {
        &TrayIcon::on_method_call, &TrayIcon::on_get_property, nullptr, {}};
    // Property reads and method calls on item_path reach this object through the vtable's static
    // trampolines, with this as their user data.
    item_registration_ = g_dbus_connection_register_object(
        bus_.get(), item_path, node_->interfaces[0], &vtable, this, nullptr, error.out());
    if (!item_registration_) {
        return err(std::string("the tray icon could not be made: ") + error.message());
    }
    // DbusMenu reports clicks by index. They go through clicked, which keeps the GTK menu in step.
    dbus_menu_ = std::make_unique<DbusMenu>(bus_.get(), items_,
                                            [this](std::size_t index) { clicked(index); });
    if (auto menu = dbus_menu_->export_at(menu_path); !menu) return menu;
    // The item object and the menu are exported before the name is claimed, so both already answer
    // by the time a watcher is told about the name.
    name_owner_ = g_bus_own_name_on_connection(
        bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, TrayCallbacks::name_acquired,
        TrayCallbacks::name_lost, this, nullptr);
    // Called at once when no watcher is there: the XEmbed icon stands in until one appears.
    watch_ = g_bus_watch_name_on_connection(bus_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            TrayCallbacks::watcher_appeared,
                                            TrayCallbacks::watcher_vanished, this, nullptr);
    return {};
}

void TrayIcon::try_register() {
    // All three conditions must hold: a bus, the name owned, and a watcher present. registered_
    // stops a second request to the same watcher.
    if (!bus_ || !name_acquired_ || !watcher_present_ || registered_) return;
    // Freed by the reply callback through the unique_ptr, whether the call succeeds, fails or is
    // stale.
    auto* call = new RegisterCall{this, ++register_generation_};
    // Five-second timeout. A watcher that does not answer in time counts as a refusal, and the
    // fallback is shown.
    g_dbus_connection_call(
        bus_.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<RegisterCall> call(static_cast<RegisterCall*>(data));
            GErrorOut error;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out());
            // Only success matters here. The reply's contents are not read.
            if (reply) g_variant_unref(reply);
            TrayIcon* tray = call->tray;
            // Example: an attempt sent with generation 3, followed by the watcher vanishing (which
            // makes it 4). The answer to attempt 3 then changes nothing.
            if (call->generation != tray->register_generation_) return;
            if (!reply) {
                // A watcher that refuses the item leaves the panel empty: keep the XEmbed icon.
                g_printerr("tray: the status notifier watcher refused the icon: %s\n",
                           error.message());
                tray->show_fallback(true);
                return;
            }
            // Only a current, successful answer marks the item registered and hides the XEmbed
            // icon.
            tray->registered_ = true;
            tray->show_fallback(false);
        },
        call);
}

void TrayIcon::show_fallback(bool on) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!on) {
        // The status icon is hidden but kept, so it can be shown again if the watcher goes away.
        if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
        return;
    }
    // XEmbed exists only on X11; elsewhere there is nothing to embed into.
    // (Checked by type name: the X11 header's macros clash with the program's own names.)
    GdkDisplay* display = gdk_display_get_default();
    // When the display cannot embed, nothing is shown, and shown() stays false unless the item is
    // registered.
    if (!display || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) return;
    if (!status_icon_) {
        GdkPixbuf* image = nullptr;
        // Prefers the 32-pixel image. If there is none, the last entry of icons_ is used, which is
        // the largest. With no icons at all the status icon has no image.
        for (auto& p : icons_) {
            if (gdk_pixbuf_get_width(p.get()) == 32) image = p.get();
        }
        if (!image && !icons_.empty()) image = icons_.back().get();
        status_icon_ = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
        // No title: it would name the icon's window like the main window, and window lists
        // (and tests) find the main window by its title.
        gtk_status_icon_set_name(status_icon_, spec_.id.c_str());
        gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
        // Both handlers return TRUE, so GTK does no handling of its own for the clicks.
        g_signal_connect(status_icon_, "button-press-event",
                         G_CALLBACK(TrayCallbacks::button_press), this);
        g_signal_connect(status_icon_, "button-release-event",
                         G_CALLBACK(TrayCallbacks::button_release), this);
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayIcon::flip_from_gtk(std::size_t index) {
    // Shared end of both click paths. It is reached directly from a GTK activate signal, or
    // through clicked after a click that came over the bus.
    MenuItemState& item = items_[index];
    if (item.entry.kind == TrayEntryKind::check) {
        // GTK has flipped the item's own mark already; the model and the bus follow it.
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widgets_[index]));
        // Tells DbusMenu that this index changed, so panels redraw the mark from the updated
        // model.
        if (dbus_menu_) dbus_menu_->item_changed(index);
    }
    // The handler hears every non-separator click, plain items included, by the entry's id.
    if (handlers_.menu_event) handlers_.menu_event(item.entry.id);
}

void TrayIcon::clicked(std::size_t index) {
    const MenuItemState& item = items_[index];
    if (item.entry.kind == TrayEntryKind::separator) return;
    if (item.entry.kind == TrayEntryKind::check) {
        // Flip the mark the GTK way, so that both menus show the same state.
        syncing_ = true;
        // set_active makes GTK emit activate. syncing_ makes menu_activated skip it, so the
        // flip_from_gtk call below runs once per click rather than twice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widgets_[index]), !item.checked);
        syncing_ = false;
    }
    flip_from_gtk(index);
}

GVariant* TrayIcon::item_property(const char* name) {
    const std::string n = name;
    // Builds an a(iiay) array: every loaded size for the icon itself, or an empty array for the
    // properties that have no image.
    auto pixmaps = [this](bool with_icons) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        if (with_icons) {
            for (auto& p : icons_) g_variant_builder_add_value(&b, pixmap_variant(p.get()));
        }
        return g_variant_builder_end(&b);
    };
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    // Id and Title both carry the tooltip text. spec_.id is used only for the XEmbed icon's name.
    if (n == "Id" || n == "Title") return g_variant_new_string(spec_.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    // Zero: the item is tied to no window.
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" ||
        n == "AttentionIconName" || n == "AttentionMovieName") {
        // The icon names are empty, so panels draw the pixmaps instead.
        return g_variant_new_string("");
    }
    if (n == "IconPixmap") return pixmaps(true);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(false);
    if (n == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), spec_.tooltip.c_str(), "");
    }
    // When this is true, a panel may open the menu on a left click rather than send Activate.
    if (n == "ItemIsMenu") return g_variant_new_boolean(spec_.menu_on_left_click);
    if (n == "Menu") return g_variant_new_object_path(menu_path);
    // No variant means the name is not a property of this item. on_get_property turns that into an
    // UnknownProperty error.
    return nullptr;
}

GVariant* TrayIcon::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* name, GError** error, gpointer self) {
    GVariant* v = static_cast<TrayIcon*>(self)->item_property(name);
    // GDBus expects either a value or a set error. This covers names that are not in the
    // introspection data.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

void TrayIcon::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                              const char* method, GVariant* params, GDBusMethodInvocation* inv,
                              gpointer self) {
    static_cast<TrayIcon*>(self)->method_call(method, params, inv);
}

// Used for ContextMenu. The x and y are the coordinates the panel sends, used as they are for the
// menu's position.
void TrayIcon::popup_menu_at(int x, int y) {
    // Asked for by a panel that draws no menu of its own; it names the point to open at. GTK keeps
    // the position function's data to place the menu again (a resize, a monitor change), so the
    // point lives as long as the menu.
    popup_at_ = {x, y};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(
        GTK_MENU(menu_), nullptr, nullptr,
        [](GtkMenu*, gint* px, gint* py, gboolean* push_in, gpointer data) {
            const auto* p = static_cast<const GdkPoint*>(data);
            *px = p->x;
            *py = p->y;
            *push_in = TRUE;
        },
        &popup_at_, 0, gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayIcon::method_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string m = method;
    gint x = 0, y = 0;
    // Only these three methods carry the (ii) coordinates. Scroll's arguments are not read.
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
        g_variant_get(params, "(ii)", &x, &y);
    }
    // The caller gets its empty reply before any handler runs or the menu opens, so a panel is not
    // kept waiting. Scroll is acknowledged and does nothing else.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate" && handlers_.icon_event) {
        // Activate is reported like a left-button click, and SecondaryActivate like a middle one.
        // Neither is ever a double click.
        handlers_.icon_event(TrayClick{TrayButton::left, true, false});
    } else if (m == "SecondaryActivate" && handlers_.icon_event) {
        handlers_.icon_event(TrayClick{TrayButton::middle, true, false});
    } else if (m == "ContextMenu") {
        popup_menu_at(x, y);
    }
}

void TrayIconDeleter::operator()(TrayIcon* tray) const {
    delete tray;
}

Status GtkShell::create_tray(const TraySpec& desc, TrayHandlers handlers) {
    // One tray per shell. A second request fails and leaves the first untouched.
    if (tray_) return err("the tray icon exists already");
    std::unique_ptr<TrayIcon, TrayIconDeleter> tray(new TrayIcon(
        g_application_get_dbus_connection(G_APPLICATION(app_)), desc, std::move(handlers)));
    // On failure the local pointer deletes the half-built tray, and its destructor undoes whatever
    // start had already set up.
    if (auto started = tray->start(); !started) return started;
    tray_ = std::move(tray);
    return {};
}

bool GtkShell::tray_shown() {
    // False when no tray was created or when neither the bus item nor the fallback is currently
    // shown.
    return tray_ && tray_->shown();
}

}  // namespace kv::gtk
