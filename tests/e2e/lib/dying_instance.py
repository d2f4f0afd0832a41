#!/usr/bin/python3
"""An instance of the application on its way out: it holds the application's bus name and, when a
later launch asks it anything, leaves the bus without answering, as a process that is ending
does. It prints "ready" once it holds the name."""
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = sys.argv[1]


def on_message(bus, message):
    # The later launch's first question is a method call to the instance's object: the process
    # ends right there, the question unanswered.
    if message.get_type() == 1 and message.get_destination() in (NAME, bus.get_unique_name()):
        os._exit(0)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("the name is taken")
bus.add_match_string("eavesdrop=false")
bus.add_message_filter(on_message)
print("ready", flush=True)
GLib.MainLoop().run()
