#!/usr/bin/env bash
# The till on Debian's own GNOME Shell on Wayland (headless, two virtual monitors, the till through
# XWayland), once without and once with the AppIndicator extension. Without it the desktop has no
# tray: a start at login leaves the till minimized in the shell's window list, from where it comes
# back; a closed till goes there too (one log line, the cashier's note once through the desktop's
# notifications) and keeps serving; when the extension is turned on while the till runs, the icon
# registers with it and closing hides the till into it. With the extension enabled for the account
# before the shell starts, a start at login stays hidden in the tray, and closing hides again.
# Window state is what the shell itself says (its introspection interface), screenshots are its own.
. "$(dirname "$0")/lib/e2e.sh"

command -v gnome-shell >/dev/null || { echo "gnome-shell yok" >&2; exit 77; }
# XWayland's socket goes into the shared X socket folder, which must be writable by every account
# (or be this account's own)
x11=/tmp/.X11-unix
if [ -d "$x11" ] && [ "$(stat -c %a "$x11")" != 1777 ] && [ "$(stat -c %u "$x11")" != "$(id -u)" ]; then
  echo "$x11 herkese yazılabilir değil" >&2
  exit 77
fi

PROBE=$RARE_SOURCE_DIR/tests/tools/shell-probe.py
EXT=ubuntu-appindicators@ubuntu.com
SHOTS=${RARE_SHOTS_DIR:-${RARE_BUILD_DIR:-$E2E_ROOT}/screenshots}
mkdir -p "$SHOTS" "$XDG_CONFIG_HOME/BorvekRare"
printf '[BorvekRare]\ngirisOgesiSoruldu=true\n' >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
DEFAULTS=$XDG_CONFIG_HOME/BorvekRare/defaults.ini
# the account's settings in a key file of its own (no dconf service shared with other tests)
export GSETTINGS_BACKEND=keyfile
# the shell's one-time warning that it cannot lock the screen (no GDM here) was seen already
mkdir -p "$XDG_DATA_HOME/gnome-shell" && touch "$XDG_DATA_HOME/gnome-shell/lock-warning-shown"
GNOME_PIDS=()

gnome_stop() {
  local p
  for p in "${GNOME_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${GNOME_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  GNOME_PIDS=()
}
gnome_cleanup() {
  set +e
  if [ -n "$TILL_PID" ] && kill -0 "$TILL_PID" 2>/dev/null; then
    kill -TERM "$TILL_PID"
    for _ in $(seq 150); do kill -0 "$TILL_PID" 2>/dev/null || break; sleep 0.2; done
  fi
  gnome_stop
  cleanup
}
trap gnome_cleanup EXIT

# gnome_start NAME: a desktop session of this test's own: a system bus (the shell needs one; with
# no logind on it and no /run/systemd/seats the shell manages the session itself), a session bus
# with an unlocked Secret Service, and GNOME Shell on it. Sets DISPLAY and XAUTHORITY to its XWayland.
gnome_start() {
  local run=$E2E_ROOT/$1 out end
  mkdir -p "$run/xdg" && chmod 700 "$run/xdg"
  cat >"$run/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$run/system</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_requested_reply="true" send_type="method_return"/>
<allow send_requested_reply="true" send_type="error"/><allow receive_type="method_call"/>
<allow receive_type="method_return"/><allow receive_type="error"/><allow receive_type="signal"/></policy></busconfig>
EOF
  GNOME_PIDS+=("$(dbus-daemon --config-file="$run/system.conf" --fork --print-pid=1)")
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/system
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null)
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  GNOME_PIDS+=("$(sed -n 2p <<<"$out")")
  export XDG_RUNTIME_DIR=$run/xdg
  eval "$(printf oturum | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
  gnome-shell --wayland --headless --virtual-monitor 1920x1080 --virtual-monitor 1280x1024 \
    >"$run/shell.log" 2>&1 &
  GNOME_PIDS+=($!)
  end=$((SECONDS + 60))
  # up: its window list answers, its XWayland runs and its notification service (which it starts) is there
  until python3 "$PROBE" windows >/dev/null 2>&1 && pgrep -f "^/usr/bin/Xwayland .*-auth $run/xdg/" >/dev/null &&
    [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications)" = "(true,)" ]; do
    [ $SECONDS -lt $end ] || fail "GNOME Shell açılmadı: $(tail -5 "$run/shell.log")"
    sleep 0.3
  done
  local cmd
  cmd=$(pgrep -af "^/usr/bin/Xwayland .*-auth $run/xdg/" | head -1)
  export DISPLAY=$(awk '{print $3}' <<<"$cmd")
  export XAUTHORITY=$(sed -n 's/.* -auth \([^ ]*\) .*/\1/p' <<<"$cmd")
  until xdpyinfo >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "XWayland açılmadı"
    sleep 0.2
  done
  # out of the overview the shell starts in, onto the desktop (while it is open, the shell holds
  # window activation back)
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method org.freedesktop.DBus.Properties.Set \
    org.gnome.Shell OverviewActive '<false>' >/dev/null
  until [ "$(gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive)" = "(<false>,)" ]; do
    [ $SECONDS -lt $end ] || fail "genel görünüm kapanmadı"
    sleep 0.2
  done
  # the session's notifications, to see the cashier's note go to the shell
  dbus-monitor --session "destination='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',member='Notify'" >"$run/notify.txt" 2>&1 &
  GNOME_PIDS+=($!)
  NOTES=$run/notify.txt
}

# The till's main window as the shell lists it (one JSON line), none when it is not in the list.
listed() { python3 "$PROBE" windows | grep -F '"title": "Borvek Rare"' | grep -F '"wm-class": "Borvek-rare"' || true; }
in_list() { listed | grep -qF "\"is-hidden\": $1"; }
not_listed() { [ -z "$(listed)" ]; }
wait_for() {  # SECONDS MESSAGE COMMAND...
  local end=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what ($(listed))"
    sleep 0.3
  done
}
# The main window on XWayland (wmctrl reads the window manager's own list).
xid() { wmctrl -l | awk '{ t = ""; for (i = 4; i <= NF; i++) t = t (i > 4 ? " " : "") $i; if (t == "Borvek Rare") print $1 }' | head -1; }
close_window() { wmctrl -i -c "$(xid)"; }
# as the dash does: a pager's request (xdotool says it is one), which also unminimizes
activate_window() { xdotool windowactivate "$(xid)" 2>/dev/null || true; }
tray_items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null || true
}
icon_registered() { tray_items | grep -q "/org/ayatana/NotificationItem/"; }
notes() { grep -c "string \"Borvek Rare kapanmadı\"" "$NOTES" || true; }
holds_note() { [ "$(notes)" -ge "$1" ]; }

# ================= without the AppIndicator extension: no tray
gsettings set org.gnome.shell enabled-extensions "[]"
gnome_start plain
start_till --arkaplan
wait_log "tepsi: StatusNotifier sunucusu yok; kapatılınca kasa pencere listesine küçülür" 60
wait_log "arka planda açılış: tepsi yok, kasa pencere listesinde küçültülmüş bekliyor" 30
wait_log "rare ekranı arkada hazır \(gizli\)" 120
wait_for 20 "gizli açılan kasa pencere listesinde küçültülmüş değil" in_list true
pass "tepsisiz GNOME, oturum açılışı: kasa pencere listesinde küçültülmüş ($(listed))"

activate_window
wait_for 20 "pencere listesinden seçilen kasa gelmedi" in_list false
wait_log "kasa pencere listesinden geri geldi" 10
listed | grep -qF '"has-focus": true' || fail "gelen kasa odakta değil: $(listed)"
pass "pencere listesinden seçilen kasa geri geldi, odakta"

mark_log
close_window
wait_log "çıkış → tepsi yok, pencere listesine küçültüldü \(yerel hizmetler çalışıyor\)" 20
wait_for 20 "kapatılan kasa pencere listesinde küçültülmüş değil" in_list true
[ "$(after_mark | grep -cE "${LOG_ENTRY}çıkış → ")" -eq 1 ] || fail "kapatma bir satır yazmalıydı"
kill -0 "$TILL_PID" || fail "kasa kapandı"
curl -fsS -o /dev/null http://127.0.0.1:8090/public/pos/login.php || fail "8090 yanıt vermiyor"
wait_for 10 "kasiyere not gitmedi: $(cat "$NOTES")" holds_note 1
grep -q "Alt+Tab" "$NOTES" || fail "notta geri getirme yolu yok"
wait_for 10 "not gösterildi diye yazılmadı" grep -qx "pencereListesiNotu=true" "$DEFAULTS"
sleep 1  # the banner slides in
python3 "$PROBE" shot "$E2E_ROOT/not.png" >/dev/null || fail "ekran görüntüsü alınamadı"
convert "$E2E_ROOT/not.png" -crop 1920x300+0+0 +repage "$SHOTS/gnome-not.png"
pass "kapatılan kasa pencere listesinde, hizmetler çalışıyor, kasiyere not ($SHOTS/gnome-not.png)"

activate_window
wait_for 20 "kasa ikinci kez gelmedi" in_list false
mark_log
close_window
wait_for 20 "kasa ikinci kez küçültülmedi" in_list true
# the note would have gone before the page is logged out
wait_log "php.err\] .*GET /public/pos/login\.php\?logout=1" 20
[ "$(notes)" -eq 1 ] || fail "not bir kez gösterilmeliydi ($(notes))"
pass "ikinci kapatmada not yok"

# ---- the extension turned on while the till runs: the icon registers, closing hides into the tray
activate_window
wait_for 20 "kasa gelmedi" in_list false
mark_log
gsettings set org.gnome.shell enabled-extensions "['$EXT']"
wait_log "tepsi: StatusNotifier sunucusu var, simge orada" 30
wait_for 20 "simge tepsiye kaydolmadı: $(tray_items)" icon_registered
close_window
wait_log "çıkış → menü çubuğuna indi \(yerel hizmetler çalışıyor\)" 20
wait_for 20 "tepsiye gizlenen kasa pencere listesinde kaldı" not_listed
"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
wait_for 20 "ikinci açılış tepsideki kasayı göstermedi" in_list false
pass "eklenti açılınca simge kaydoldu ($(tray_items)), kapatma tepsiye gizledi, ikinci açılış geri getirdi"
stop_till
gnome_stop

# ================= with the extension enabled before the shell starts
gnome_start tray
mark_log
start_till --arkaplan
wait_log "tepsi: StatusNotifier sunucusu var, simge orada" 60
wait_log "rare ekranı arkada hazır \(gizli\)" 120
wait_for 20 "simge tepside yok: $(tray_items)" icon_registered
not_listed || fail "tepsili masaüstünde gizli açılış pencere listesinde: $(listed)"
after_mark | grep -q "arka planda açılış: tepsi yok" && fail "tepsi varken pencere listesine küçültüldü"
python3 "$PROBE" shot "$E2E_ROOT/tepsi.png" >/dev/null || fail "ekran görüntüsü alınamadı"
convert "$E2E_ROOT/tepsi.png" -crop 400x32+1520+0 +repage "$SHOTS/gnome-tepsi.png"
pass "eklentili GNOME: gizli açılış tepside, pencere listesinde değil ($SHOTS/gnome-tepsi.png)"
"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
wait_for 20 "ikinci açılış kasayı göstermedi" in_list false
close_window
wait_log "çıkış → menü çubuğuna indi \(yerel hizmetler çalışıyor\)" 20
wait_for 20 "kapatılan kasa pencere listesinde kaldı" not_listed
kill -0 "$TILL_PID" || fail "kasa kapandı"
pass "eklentili GNOME: kapatma kasayı tepsiye gizledi"
stop_till
