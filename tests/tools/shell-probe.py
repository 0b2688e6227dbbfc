#!/usr/bin/env python3
# Asks GNOME Shell on the session bus what it shows, as the desktop's own helpers do (the shell
# answers only the bus names it allows, so this program takes such a name first):
#   shell-probe.py windows      the shell's window list (its apps' windows, those the dash and
#                               Alt+Tab offer), one JSON object per line: id, title, wm-class,
#                               is-hidden (minimized), has-focus
#   shell-probe.py shot FILE    a screenshot of the whole desktop into FILE (PNG)
import json
import sys

from gi.repository import Gio, GLib

ALLOWED = {"windows": "org.freedesktop.impl.portal.desktop.gtk", "shot": "org.gnome.Screenshot"}


def main():
    what = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    got = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                        GLib.Variant("(su)", (ALLOWED[what], 4)), GLib.VariantType("(u)"),
                        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    if got != 1:
        sys.exit("bus name %s not obtained (%d)" % (ALLOWED[what], got))
    if what == "windows":
        reply = bus.call_sync("org.gnome.Shell", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect",
                              "GetWindows", None, GLib.VariantType("(a{ta{sv}})"), Gio.DBusCallFlags.NONE,
                              10000, None).unpack()[0]
        for wid, props in sorted(reply.items()):
            print(json.dumps(dict(props, id=wid), ensure_ascii=False))
    elif what == "shot":
        ok, path = bus.call_sync("org.gnome.Shell", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                                 "Screenshot", GLib.Variant("(bbs)", (False, False, sys.argv[2])),
                                 GLib.VariantType("(bs)"), Gio.DBusCallFlags.NONE, 20000, None).unpack()
        if not ok:
            sys.exit("screenshot failed")
        print(path)


main()
