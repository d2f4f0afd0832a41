#!/usr/bin/python3
"""Saves the X screen named by $DISPLAY as a PNG file, whole, one part of it, or one window's
inside (its client area, without the frame the window manager draws):
screenshot.py OUT.png [X Y WIDTH HEIGHT | --window XID]"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

root = Gdk.get_default_root_window()
x, y, w, h = 0, 0, root.get_width(), root.get_height()
if len(sys.argv) == 4 and sys.argv[2] == "--window":
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GdkX11  # noqa: E402

    win = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[3], 0))
    # The pixels come from the screen: read them where the window's inside is shown.
    _, x, y = win.get_origin()
    w, h = win.get_width(), win.get_height()
elif len(sys.argv) == 6:
    x, y, w, h = (int(v) for v in sys.argv[2:6])
shot = Gdk.pixbuf_get_from_window(root, x, y, w, h)
shot.savev(sys.argv[1], "png", [], [])
