#!/usr/bin/python3
"""A notification server that takes every Notify call and never answers it, as a hung desktop
shell would. It writes one line per call it received to the file named on its command line."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOG = sys.argv[1]


class Hung(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        with open(LOG, "a") as f:
            f.write(f"{summary}\t{body}\n")
        # never reply

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Hung(bus, "/org/freedesktop/Notifications")
GLib.MainLoop().run()
