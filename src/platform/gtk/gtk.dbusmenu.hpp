// The tray menu on the dbusmenu protocol (com.canonical.dbusmenu), the way panels read and click
// the menu of a status notifier item. Item ids are the entries' positions plus one; 0 is the root.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <gio/gio.h>

#include "base/result.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/tray.hpp"

namespace kv::gtk {

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* p) const {
        if (p) g_dbus_node_info_unref(p);
    }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// One menu entry with the mark of a check entry.
struct MenuItemState {
    TrayEntry entry;
    bool checked = false;
};

class DbusMenu {
  public:
    // `items` is the owner's model, read at every call and outliving the menu; `clicked` gets the
    // position of an entry that a panel clicked.
    DbusMenu(GDBusConnection* bus, const std::vector<MenuItemState>& items,
             std::function<void(std::size_t)> clicked);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    Status export_at(const char* path);
    // Tells the panels that the entry at `index` changed (its check mark).
    void item_changed(std::size_t index);

  private:
    GVariant* property(const char* name);
    GVariant* item_properties(int id, GVariant* names);
    void method_call(const char* method, GVariant* params, GDBusMethodInvocation* inv);

    GObjectPtr<GDBusConnection> bus_;
    const std::vector<MenuItemState>& items_;
    std::function<void(std::size_t)> clicked_;
    NodeInfoPtr node_;
    std::string path_;
    guint registration_ = 0;
    guint revision_ = 1;
};

}  // namespace kv::gtk
