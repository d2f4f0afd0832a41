#!/usr/bin/python3
"""Talks to a StatusNotifierItem and its dbusmenu on the session bus as a panel does, and prints
the answer as JSON.
  sni_probe.py props SERVICE                 item properties (pixmaps as [w, h, ARGB byte count])
  sni_probe.py layout SERVICE                the menu: [{id, props}] under the root, and the root
  sni_probe.py event SERVICE ID [EVENT]      sends a menu event ("clicked" by default)
  sni_probe.py activate SERVICE              a left click on the item
  sni_probe.py context SERVICE               asks the item to open its own menu at 600,400"""
import json
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
cmd, service = sys.argv[1], sys.argv[2]


def call(path, iface, method, args, reply=None):
    return bus.call_sync(service, path, iface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_path():
    return "/StatusNotifierItem"


if cmd == "props":
    v = call(item_path(), "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    out = {}
    for k, val in v.items():
        if k.endswith("Pixmap"):
            out[k] = [[w, h, len(bytes(data))] for (w, h, data) in val]
        elif k == "ToolTip":
            out[k] = [val[0], len(val[1]), val[2], val[3]]
        else:
            out[k] = val
    # The pixels of the largest pixmap: how many are not fully transparent.
    pm = v.get("IconPixmap", [])
    if pm:
        w, h, data = max(pm, key=lambda p: p[0])
        data = bytes(data)
        out["opaque_pixels"] = sum(1 for i in range(0, len(data), 4) if data[i] != 0)
    print(json.dumps(out))
elif cmd == "layout":
    menu = call(item_path(), "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
    rev, (root, rprops, children) = call(menu, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])),
                                         "(u(ia{sv}av))").unpack()
    print(json.dumps({"menu": menu, "root": {"id": root, "props": rprops},
                      "items": [{"id": c[0], "props": c[1], "children": len(c[2])}
                                for c in children]}))
elif cmd == "event":
    menu = call(item_path(), "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
    event = sys.argv[4] if len(sys.argv) > 4 else "clicked"
    call(menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (int(sys.argv[3]), event, GLib.Variant("i", 0), 0)))
    print(json.dumps(True))
elif cmd == "context":
    call(item_path(), "org.kde.StatusNotifierItem", "ContextMenu", GLib.Variant("(ii)", (600, 400)))
    print(json.dumps(True))
elif cmd == "activate":
    call(item_path(), "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (10, 10)))
    print(json.dumps(True))
