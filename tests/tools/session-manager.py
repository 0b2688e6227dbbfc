#!/usr/bin/python3
"""A session manager on the session bus, as a desktop's would be, driven by the test through its
own interface (org.gnome.SessionManager.Test on /org/gnome/SessionManager):

    Registered() -> (u)      how many clients have registered
    QueryEnd()   -> (b)      asks every client whether the session may end; their answer
    Cancel()                 the log-out is cancelled (another program objected)
    End()        -> (b)      ends the session; true once every client has answered

Runs until killed.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.Test">
    <method name="Registered"><arg type="u" direction="out"/></method>
    <method name="QueryEnd"><arg type="b" direction="out"/></method>
    <method name="Cancel"/>
    <method name="End"><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>
"""
info = Gio.DBusNodeInfo.new_for_xml(XML)
clients = []  # object paths
waiting = []  # (invocation, answers still owed, all answers so far true)
conn = None


def emit(signal, params):
    for path in clients:
        conn.emit_signal(None, path, NAME + ".ClientPrivate", signal, params)


def ask(inv, signal):
    if not clients:
        inv.return_value(GLib.Variant("(b)", (False,)))
        return
    waiting.append([inv, len(clients), True])
    emit(signal, GLib.Variant("(u)", (0,)))

    def too_late():
        if waiting and waiting[0][0] is inv:
            waiting.pop(0)
            inv.return_value(GLib.Variant("(b)", (False,)))
        return False

    GLib.timeout_add_seconds(20, too_late)


def call(_conn, _sender, path, iface, method, params, inv):
    if method == "RegisterClient":
        p = "/org/gnome/SessionManager/Client%d" % (len(clients) + 1)
        clients.append(p)
        conn.register_object(p, info.lookup_interface(NAME + ".ClientPrivate"), call, None, None)
        print("kayıt", params.unpack()[0], flush=True)
        inv.return_value(GLib.Variant("(o)", (p,)))
    elif method == "UnregisterClient":
        if params.unpack()[0] in clients:
            clients.remove(params.unpack()[0])
        inv.return_value(None)
    elif method == "Registered":
        inv.return_value(GLib.Variant("(u)", (len(clients),)))
    elif method == "QueryEnd":
        ask(inv, "QueryEndSession")
    elif method == "End":
        ask(inv, "EndSession")
    elif method == "Cancel":
        emit("CancelEndSession", None)
        inv.return_value(None)
    elif method == "EndSessionResponse":
        ok, reason = params.unpack()
        print("yanıt", ok, reason, flush=True)
        inv.return_value(None)
        if waiting:
            w = waiting[0]
            w[1] -= 1
            w[2] = w[2] and ok
            if w[1] == 0:
                waiting.pop(0)
                w[0].return_value(GLib.Variant("(b)", (w[2],)))


def acquired(c, _name):
    print("hazır", flush=True)


def bus(c, _name):
    global conn
    conn = c
    for iface in (NAME, NAME + ".Test"):
        c.register_object(PATH, info.lookup_interface(iface), call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus, acquired,
                 lambda *_: sys.exit("ad alınamadı"))
GLib.MainLoop().run()
