#!/usr/bin/python3
# The texts a screen reader hears in the windows of one process: each label's text, one a line.
#   a11y_texts.py PID
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

pid = int(sys.argv[1])


def labels(node):
    if node.get_role() == Atspi.Role.LABEL and node.get_name():
        yield node.get_name()
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from labels(child)


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is not None and app.get_process_id() == pid:
            for text in labels(app):
                print(text)
    except GLib.Error:
        pass  # an application that went away meanwhile
