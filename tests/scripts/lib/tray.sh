# The till's tray item and its menu over the session bus (com.canonical.dbusmenu), as a tray host
# reaches them. Needs TILL_PID and fail from e2e.sh.
# shellcheck shell=bash

dbus() { gdbus call --session "$@"; }

# The till's connection on the session bus: the one whose process is the till and which carries
# the tray item.
till_bus() {
  local n pid
  for n in $(dbus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -oE ":[0-9]+\.[0-9]+"); do
    pid=$(dbus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -n 1) || true
    [ "$pid" = "$TILL_PID" ] || continue
    gdbus introspect --session --dest "$n" --object-path / --recurse 2>/dev/null |
      grep -q 'interface org.kde.StatusNotifierItem ' && { echo "$n"; return; }
  done
  return 0
}

# find_tray: BUS, ITEM (the status item's object) and MENU (its exported menu).
find_tray() {
  local end=$((SECONDS + 20)) node
  BUS=
  until [ -n "$BUS" ]; do
    [ $SECONDS -lt $end ] || fail "kasanın tepsi öğesi oturum veriyolunda yok"
    sleep 0.3
    BUS=$(till_bus)
  done
  ITEM=$(gdbus introspect --session --dest "$BUS" --object-path / --recurse |
    sed -n 's#^ *node \(/org/ayatana/NotificationItem/[^ /]*\) {.*#\1#p' | head -n 1)
  [ -n "$ITEM" ] || fail "tepsi öğesi yok"
  MENU=$(dbus --dest "$BUS" --object-path "$ITEM" --method org.freedesktop.DBus.Properties.Get \
           org.kde.StatusNotifierItem Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
  [ -n "$MENU" ] || fail "tepsi öğesinin menüsü yok"
}

# menu: the exported menu's entries, one per line: "id|label|type|toggle-type|toggle-state".
menu() {
  dbus --dest "$BUS" --object-path "$MENU" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    php -r '$t = stream_get_contents(STDIN);
      preg_match_all("/<\((\d+), \{(.*?)\}, (?:@av )?\[\]\)>/u", $t, $m, PREG_SET_ORDER);
      foreach ($m as $e) {
        $p = [];
        preg_match_all("/\x27([a-z-]+)\x27: <(?:\x27((?:[^\x27\\\\]|\\\\.)*)\x27|(-?\d+)|(true|false))>/u", $e[2], $pm, PREG_SET_ORDER);
        foreach ($pm as $x) $p[$x[1]] = $x[2] !== "" ? $x[2] : ($x[3] ?? "") . ($x[4] ?? "");
        echo $e[1], "|", $p["label"] ?? "", "|", $p["type"] ?? "", "|", $p["toggle-type"] ?? "", "|", $p["toggle-state"] ?? "", "\n";
      }'
}

item_id() { menu | awk -F'|' -v l="$1" '$2 == l { print $1; exit }'; }
about_to_show() { dbus --dest "$BUS" --object-path "$MENU" --method com.canonical.dbusmenu.AboutToShow 0 >/dev/null; }
opened() { dbus --dest "$BUS" --object-path "$MENU" --method com.canonical.dbusmenu.Event 0 opened '<0>' 0 >/dev/null; }
click() {
  local id
  id=$(item_id "$1")
  [ -n "$id" ] || fail "menüde yok: $1"
  dbus --dest "$BUS" --object-path "$MENU" --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}
