#!/usr/bin/python3
"""A stand-in for a screen reader on the accessibility bus: it listens to every object, window
and focus event (which is what makes a program's accessibility bridge announce them) and reads
the node each event names, with its children and text, as a screen reader does. It prints
"listening" once registered and runs until it is stopped."""
import pyatspi

MAX_CHILDREN = 64


def read(node, depth=0):
    if node is None or depth > 2:
        return
    try:
        node.name
        node.description
        node.getRoleName()
        node.getState()
        try:
            text = node.queryText()
            text.getText(0, -1)
            text.caretOffset
        except NotImplementedError:
            pass
        for i in range(min(node.childCount, MAX_CHILDREN)):
            read(node.getChildAtIndex(i), depth + 1)
    except Exception:
        # A node may be gone by the time it is read: a reader carries on.
        pass


def on_event(event):
    read(event.source)
    if isinstance(event.any_data, pyatspi.Accessible):
        read(event.any_data)


pyatspi.Registry.registerEventListener(on_event, "object", "window", "focus")
print("listening", flush=True)
pyatspi.Registry.start()
