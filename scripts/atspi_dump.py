#!/usr/bin/python3
"""Prints the accessibility tree (AT-SPI) of a window of the running program, as a screen
reader sees it: one line per node with its role, name, description and the states that matter.

    atspi_dump.py WINDOW_TITLE [SECONDS] [--press BUTTON_NAME]

With --press, the push button of that accessible name is pressed first (through its action, as
a screen reader user would), and the tree is read once what it opened has settled.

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


def find_button(node, name, depth=0):
    if node is None or depth > MAX_DEPTH:
        return None
    if node.getRoleName() == "push button" and node.name == name:
        return node
    for child in node:
        found = find_button(child, name, depth + 1)
        if found is not None:
            return found
    return None


def main():
    args = sys.argv[1:]
    press = None
    if "--press" in args:
        at = args.index("--press")
        press = args[at + 1] if at + 1 < len(args) else None
        del args[at:at + 2]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    title = args[0]
    deadline = time.monotonic() + (float(args[1]) if len(args) > 1 else 20.0)
    window = find_window(title)
    while window is None and time.monotonic() < deadline:
        time.sleep(0.2)
        window = find_window(title)
    if window is None:
        print(f"no accessible window named {title}", file=sys.stderr)
        return 1
    if press is not None:
        button = find_button(window, press)
        if button is None:
            print(f"no button named {press}", file=sys.stderr)
            return 1
        button.queryAction().doAction(0)
        time.sleep(1.0)
    out = []
    walk(window, 0, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
