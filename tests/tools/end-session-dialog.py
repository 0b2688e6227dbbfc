#!/usr/bin/python3
"""The desktop shell's log-out dialog, as the session manager (gnome-session) opens it, for the
end-to-end tests: the session manager asks the shell (org.gnome.Shell on the session bus) to show
it when a program objects to the log-out, and the cashier's answer comes back as a signal.

    end-session-dialog.py cancel     every dialog opened is answered "Cancel" (signal Canceled)

Prints "hazır" once it owns the shell's name, then one line per dialog opened:
"açıldı TYPE APP_ID,APP_ID..." (TYPE 0 is a log-out; the app ids are those of the inhibitors the
session manager listed). Runs until it is stopped.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.gnome.SessionManager.EndSessionDialog">
    <method name="Open">
      <arg type="u" name="type" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
      <arg type="u" name="seconds_to_stay_open" direction="in"/>
      <arg type="ao" name="inhibitor_object_paths" direction="in"/>
    </method>
    <signal name="Canceled"/>
    <signal name="Closed"/>
    <signal name="ConfirmedLogout"/>
    <signal name="ConfirmedReboot"/>
    <signal name="ConfirmedShutdown"/>
  </interface>
</node>
"""
PATH = "/org/gnome/SessionManager/EndSessionDialog"


def app_id(bus, inhibitor):
    reply = bus.call_sync("org.gnome.SessionManager", inhibitor, "org.gnome.SessionManager.Inhibitor", "GetAppId",
                          None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def main():
    if sys.argv[1:] != ["cancel"]:
        sys.exit(__doc__)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

    def cancel():
        bus.emit_signal(None, PATH, info.name, "Canceled", None)
        return GLib.SOURCE_REMOVE

    def on_call(_bus, _sender, _path, _iface, method, params, invocation):
        kind, _time, _seconds, inhibitors = params.unpack()
        ids = ",".join(app_id(bus, p) for p in inhibitors)
        print(f"açıldı {kind} {ids}", flush=True)
        invocation.return_value(None)
        GLib.timeout_add(300, cancel)  # the cashier reads the dialog, then presses "Cancel"

    bus.register_object(PATH, info, on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.gnome.Shell", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("hazır", flush=True), lambda *_: sys.exit("ad alınamadı"))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
