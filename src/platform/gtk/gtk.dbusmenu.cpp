/*
 * Serves the tray menu as a flat dbusmenu object on D-Bus. export_at parses the interface
 * description and registers this object, after which GDBus routes incoming calls to method_call
 * and property reads to property, with the DbusMenu itself as the user data. Every answer builds
 * item properties afresh from the owner's items_ vector, so a changed check mark shows on the next
 * call, and item_changed pushes one item's new properties as a signal. The layout is one level
 * deep: the root (id 0) has the entries as children, each with id equal to its position plus one.
 * Clicks from Event or EventGroup reach clicked_ as zero-based positions, only after the reply has
 * been sent.
 */
#include "platform/gtk/gtk.dbusmenu.hpp"

#include <string>
#include <utility>

namespace kv::gtk {

namespace {

// Signals are emitted under this name, so it must match the interface name in the description
// below.
constexpr const char* interface_name = "com.canonical.dbusmenu";

// The method names here are the ones method_call compares against; export_at registers the first
// interface of this node.
constexpr const char* introspection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// dbusmenu reads "_" as the mark of an access key; a label is shown as it stands.
std::string dbusmenu_label(const std::string& label) {
    // Each underscore is doubled so that it is not taken as an access key: "a_b" becomes "a__b"
    // and is shown as "a_b".
    std::string out;
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

// Takes a reference of its own on the bus, released by bus_; items_ is a reference to the owner's
// vector, not a copy.
DbusMenu::DbusMenu(GDBusConnection* bus, const std::vector<MenuItemState>& items,
                   std::function<void(std::size_t)> clicked)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), items_(items), clicked_(std::move(clicked)) {}

DbusMenu::~DbusMenu() {
    // The registration carries `this` as user data, so it is removed here; otherwise GDBus could
    // call into a destroyed object.
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

Status DbusMenu::export_at(const char* path) {
    GErrorOut error;
    // node_ holds the parsed description for the object's lifetime; a parse failure stops the
    // export before anything is registered.
    node_.reset(g_dbus_node_info_new_for_xml(introspection, error.out()));
    if (!node_) return err(std::string("the tray menu could not be made: ") + error.message());
    // Capture-less lambdas convert to the C callbacks; each turns the user data back into the
    // DbusMenu. The set-property slot is null because every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* inv,
           gpointer self) { static_cast<DbusMenu*>(self)->method_call(method, params, inv); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* name,
           GError** error, gpointer self) -> GVariant* {
            GVariant* v = static_cast<DbusMenu*>(self)->property(name);
            // property answers nullptr for a name it does not know; GDBus needs the error set to
            // report that to the caller.
            if (!v) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                            name);
            }
            return v;
        },
        nullptr,
        {}};
    // Stored before registering because item_changed emits its signals on this path.
    path_ = path;
    registration_ = g_dbus_connection_register_object(bus_.get(), path, node_->interfaces[0],
                                                      &vtable, this, nullptr, error.out());
    if (!registration_) {
        return err(std::string("the tray menu could not be made: ") + error.message());
    }
    return {};
}

void DbusMenu::item_changed(std::size_t index) {
    // Before a successful export there is no object to speak for, so nothing is sent.
    if (!registration_) return;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Positions are zero-based and ids one-based: index 2 goes out as id 3. A null name list asks
    // for every property.
    g_variant_builder_add(&updated, "(i@a{sv})", int(index + 1),
                          item_properties(int(index + 1), nullptr));
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), interface_name,
                                  "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
}

GVariant* DbusMenu::item_properties(int id, GVariant* names) {
    auto wanted = [names](const char* name) {
        // A missing or empty list of property names means all of them; otherwise each name is
        // looked up by a linear scan.
        if (!names || g_variant_n_children(names) == 0) return true;
        GVariantIter iter;
        const char* n;
        g_variant_iter_init(&iter, names);
        while (g_variant_iter_next(&iter, "&s", &n)) {
            if (g_strcmp0(n, name) == 0) return true;
        }
        return false;
    };
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
        if (wanted(name)) {
            g_variant_builder_add(&props, "{sv}", name, value);
        } else {
            // The value is floating; sinking and then dropping it frees it instead of leaking it.
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    // The root has no label; it only says that it holds a submenu.
    if (id == 0) {
        add("children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    // Needs 1 <= id <= items_.size(); method_call checks ids with `known` before calling here.
    const MenuItemState& e = items_[std::size_t(id - 1)];
    if (e.entry.kind == TrayEntryKind::separator) {
        add("type", g_variant_new_string("separator"));
        add("visible", g_variant_new_boolean(TRUE));
        return g_variant_builder_end(&props);
    }
    add("type", g_variant_new_string("standard"));
    add("label", g_variant_new_string(dbusmenu_label(e.entry.label).c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
    if (e.entry.kind == TrayEntryKind::check) {
        add("toggle-type", g_variant_new_string("checkmark"));
        // The check state goes out as an integer: 1 checked, 0 unchecked.
        add("toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
    }
    return g_variant_builder_end(&props);
}

GVariant* DbusMenu::property(const char* name) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    // Any other name gets nullptr, which the getter turns into an unknown-property error.
    return nullptr;
}

void DbusMenu::method_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string m = method;
    const int count = int(items_.size());
    // Valid ids run from 0 to the entry count: with 4 entries, 0 through 4.
    auto known = [count](int id) { return id >= 0 && id <= count; };
    if (m == "GetLayout") {
        gint parent = 0, depth = 0;
        GVariant* names = nullptr;
        // "@as" hands over a reference to the name list, which is why every path below drops it.
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        if (!known(parent)) {
            g_variant_unref(names);
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", parent);
            return;
        }
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // Only the root has children. Depth 0 asks for none; any other depth (-1 or positive)
        // lists every entry, each with an empty child array. With 3 entries and depth -1 the
        // children are ids 1, 2 and 3.
        if (parent == 0 && depth != 0) {
            for (int id = 1; id <= count; ++id) {
                GVariant* child =
                    g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                                  g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
                g_variant_builder_add(&children, "v", child);
            }
        }
        GVariant* layout =
            g_variant_new("(i@a{sv}av)", parent, item_properties(parent, names), &children);
        g_variant_unref(names);
        // The layout comes back with revision_ as its revision number.
        g_dbus_method_invocation_return_value(inv,
                                              g_variant_new("(u@(ia{sv}av))", revision_, layout));
        return;
    }
    if (m == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantIter iter;
        gint id;
        g_variant_iter_init(&iter, ids);
        // Ids outside the menu are left out of the answer without an error.
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id, names));
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    if (m == "GetProperty") {
        gint id = 0;
        const char* name = nullptr;
        // "&s" borrows the name from params, so it stays valid only while params is alive.
        g_variant_get(params, "(i&s)", &id, &name);
        if (!known(id)) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", id);
            return;
        }
        const char* one[] = {name, nullptr};
        // Both are sunk so that the plain unrefs below free them whether or not they were
        // floating.
        GVariant* names = g_variant_ref_sink(g_variant_new_strv(one, 1));
        GVariant* props = g_variant_ref_sink(item_properties(id, names));
        // The lookup returns a new reference or null when the item has no such property; "(v)"
        // takes a reference of its own, so this one is dropped after replying.
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        g_variant_unref(names);
        if (!value) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s", name);
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (m == "Event") {
        gint id = 0;
        const char* event = nullptr;
        GVariant* data = nullptr;
        guint32 time = 0;
        g_variant_get(params, "(i&s@vu)", &id, &event, &data, &time);
        // The event's data is not used, so it is released at once.
        g_variant_unref(data);
        if (!known(id)) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", id);
            return;
        }
        const bool click = g_strcmp0(event, "clicked") == 0;
        // Answer first: "quit" ends the process from inside the handler.
        g_dbus_method_invocation_return_value(inv, nullptr);
        // A click on the root (id 0) is not an entry, so it is not passed on.
        if (click && id > 0 && clicked_) clicked_(std::size_t(id - 1));
        return;
    }
    if (m == "EventGroup") {
        GVariantIter* iter = nullptr;
        g_variant_get(params, "(a(isvu))", &iter);
        std::vector<int> clicks;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint id;
        const char* event;
        GVariant* data;
        guint32 time;
        // Clicks are gathered and delivered only after the reply, for the same reason as in Event;
        // unknown ids go into the error list instead.
        while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &time)) {
            if (!known(id)) {
                g_variant_builder_add(&errors, "i", id);
            } else if (g_strcmp0(event, "clicked") == 0 && id > 0) {
                clicks.push_back(id);
            }
            g_variant_unref(data);
        }
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
        for (int c : clicks) {
            if (clicked_) clicked_(std::size_t(c - 1));
        }
        return;
    }
    if (m == "AboutToShow") {
        // FALSE because the layout is built fresh on every request, so there is never anything to
        // refresh first.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        return;
    }
    if (m == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(params, "(@ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        gint id;
        g_variant_iter_init(&iter, ids);
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (!known(id)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(ids);
        // No item needs an update, so the first array is empty; the second lists ids outside the
        // menu.
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                               &errors));
        return;
    }
    // Any method name not matched above is refused as unknown.
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

}  // namespace kv::gtk
