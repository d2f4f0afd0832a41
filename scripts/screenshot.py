#!/usr/bin/python3
"""Saves the X screen named by $DISPLAY as a PNG file, whole or one part of it:
screenshot.py OUT.png [X Y WIDTH HEIGHT]"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

root = Gdk.get_default_root_window()
x, y, w, h = 0, 0, root.get_width(), root.get_height()
if len(sys.argv) == 6:
    x, y, w, h = (int(v) for v in sys.argv[2:6])
shot = Gdk.pixbuf_get_from_window(root, x, y, w, h)
shot.savev(sys.argv[1], "png", [], [])
