#!/usr/bin/python3
"""Looks at a running till through the accessibility bus (AT-SPI), as a screen reader would.

    a11y.py wait   PID ROLE NAME [SECONDS]        an object of that role and name appears
    a11y.py press  PID NAME [SECONDS]             presses the push button of that name
    a11y.py fill   PID NAME TEXT [SECONDS]        writes TEXT into the entry of that name
    a11y.py dialog PID TITLE [SECONDS] [--press BUTTON] [--text TEXT]...
                                                  a dialog (window) of that title is shown; each
                                                  TEXT must be the text of one of its labels;
                                                  then BUTTON is pressed
    a11y.py none   PID TITLE SECONDS              no window of that title shows in that time
    a11y.py dump   PID                            prints the tree (for writing tests)

Web content counts too: WebKit puts the page's buttons and fields on the same bus.
Exit status 0 on success, 1 with a message otherwise.
"""
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)

WINDOW_ROLES = {"alert", "dialog", "file chooser", "frame", "window"}


def apps(pid):
    desk = Atspi.get_desktop(0)
    out = []
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        try:
            if a is not None and a.get_process_id() == pid:
                a.clear_cache()
                out.append(a)
        except Exception:  # an application that went away meanwhile
            pass
    return out


def walk(o, depth=0):
    if o is None or depth > 60:
        return
    yield o, depth
    try:
        n = o.get_child_count()
    except Exception:
        return
    for i in range(n):
        try:
            c = o.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(c, depth + 1)


def info(o):
    try:
        return o.get_role_name(), o.get_name() or ""
    except Exception:
        return "", ""


def text_of(o):
    try:
        t = o.get_text()
        if t is not None:
            return t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return info(o)[1]


def find(pid, pred):
    for a in apps(pid):
        for o, _ in walk(a):
            if pred(o):
                return o
    return None


def showing(o):
    try:
        return o.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def until(seconds, fn):
    end = time.monotonic() + seconds
    while True:
        r = fn()
        if r is not None or time.monotonic() > end:
            return r
        time.sleep(0.3)


def press(o):
    act = o.get_action_iface()
    if act is None or act.get_n_actions() < 1:
        return False
    return act.do_action(0)


def windows(pid):
    return [(info(o), showing(o)) for a in apps(pid) for o, d in walk(a) if d <= 2 and info(o)[0] in WINDOW_ROLES]


def labels(o):
    return [text_of(x) for x, _ in walk(o) if info(x)[0] == "label"]


# A window by its title; a message dialog (which the bus names by its kind, "Information" and
# the like) also by its bold first line.
def titled(o, title):
    role, name = info(o)
    if role not in WINDOW_ROLES or not showing(o):
        return False
    return name == title or (role in ("alert", "dialog") and title in labels(o)[:2])


def window_named(pid, title):
    return lambda: find(pid, lambda o: titled(o, title))


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 1
    cmd, pid = argv[1], int(argv[2])
    args = argv[3:]
    if cmd == "dump":
        for a in apps(pid):
            for o, d in walk(a):
                r, n = info(o)
                print("  " * d + "%s %r" % (r, n))
        return 0
    if cmd == "wait":
        role, name = args[0], args[1]
        secs = float(args[2]) if len(args) > 2 else 60
        o = until(secs, lambda: find(pid, lambda x: info(x) == (role, name)))
        if o is None:
            print("yok: %s %r" % (role, name))
            return 1
        return 0
    if cmd == "press":
        name = args[0]
        secs = float(args[1]) if len(args) > 1 else 60
        o = until(secs, lambda: find(pid, lambda x: info(x) == ("push button", name)))
        if o is None or not press(o):
            print("düğmeye basılamadı: %r" % name)
            return 1
        return 0
    if cmd == "fill":
        name, text = args[0], args[1]
        secs = float(args[2]) if len(args) > 2 else 60
        o = until(secs, lambda: find(pid, lambda x: info(x) == ("entry", name)))
        e = o.get_editable_text_iface() if o is not None else None
        if e is None or not e.set_text_contents(text):
            print("alan doldurulamadı: %r" % name)
            return 1
        return 0
    if cmd == "none":
        title, secs = args[0], float(args[1])
        o = until(secs, window_named(pid, title))
        if o is not None:
            print("beklenmeyen pencere: %r" % title)
            return 1
        return 0
    if cmd == "dialog":
        title = args[0]
        rest = args[1:]
        secs = 60.0
        if rest and not rest[0].startswith("--"):
            secs = float(rest[0])
            rest = rest[1:]
        texts, button = [], None
        while rest:
            if rest[0] == "--text":
                texts.append(rest[1])
            elif rest[0] == "--press":
                button = rest[1]
            rest = rest[2:]
        w = until(secs, window_named(pid, title))
        if w is None:
            print("pencere yok: %r; pencereler: %r" % (title, windows(pid)))
            return 1
        found = labels(w)
        missing = [t for t in texts if t not in found]
        if missing:
            print("eksik metin: %r\netiketler: %r" % (missing, found))
            return 1
        if button is not None:
            b = None
            for o, _ in walk(w):
                if info(o) == ("push button", button):
                    b = o
            if b is None or not press(b):
                print("düğme yok: %r; etiketler: %r" % (button, found))
                return 1
        return 0
    print(__doc__)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
