#!/usr/bin/python3
"""Prints the accessibility tree (AT-SPI) of a window of the running program, as a screen
reader sees it: one line per node with its role, name, description and the states that matter.

    atspi_dump.py WINDOW_TITLE [SECONDS]

Run inside the same D-Bus session as the program, which needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
Exit status 1 when no window with that title appears in time.
"""
import sys
import time

import pyatspi

MAX_DEPTH = 40
MAX_NODES = 5000
STATES = [
    (pyatspi.STATE_FOCUSABLE, "focusable"),
    (pyatspi.STATE_FOCUSED, "focused"),
    (pyatspi.STATE_SHOWING, "showing"),
    (pyatspi.STATE_SENSITIVE, "sensitive"),
    (pyatspi.STATE_CHECKED, "checked"),
]


def find_window(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for child in app:
            if child is not None and child.name == title:
                return child
    return None


def line(node, depth):
    states = node.getState()
    shown = [label for state, label in STATES if states.contains(state)]
    text = f"{'  ' * depth}[{node.getRoleName()}] \"{node.name}\""
    if node.description:
        text += f" ({node.description})"
    if shown:
        text += " {" + ", ".join(shown) + "}"
    return text


def walk(node, depth, out):
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    out.append(line(node, depth))
    for child in node:
        walk(child, depth + 1, out)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    title = sys.argv[1]
    deadline = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 20.0)
    window = find_window(title)
    while window is None and time.monotonic() < deadline:
        time.sleep(0.2)
        window = find_window(title)
    if window is None:
        print(f"no accessible window named {title}", file=sys.stderr)
        return 1
    out = []
    walk(window, 0, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
