#!/usr/bin/python3
# A window at (X, Y) that offers files (or folders) as one drag (text/uri-list), for the drop tests.
#   drag_source.py X Y FILE...     prints "ready" once it is on screen and "ended" once a drag
#                                  is over (the target has the data, or the drag failed)
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]

win = Gtk.Window(title="drag source")
win.set_default_size(200, 120)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
box.connect("drag-end", lambda *_: print("ended", flush=True))
win.connect("destroy", Gtk.main_quit)


def on_map(*_):
    print("ready", flush=True)


win.connect("map-event", on_map)
win.show_all()
Gtk.main()
