#!/usr/bin/env bash
# The swap of the bundle dies at every step, as in a power cut (the swap and the script that ran it
# are killed, nothing after them runs), and once more in the middle of the copy: every time, the next
# start of the till settles what was left, runs a complete bundle (1.0.0 before the folders traded
# places, 1.0.1 after) up to its sales server, and leaves nothing beside it.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

upd_setup
upd_package 1.0.1 rare-1.0.1.zip
mkdir -p "$UPD/acik"
bsdtar -xf "$WWW/rare-1.0.1.zip" -C "$UPD/acik"
NEW=$UPD/acik/BorvekRare.app
cp -a "$RARE_BUNDLE" "$UPD/eski.app"

fresh_old() {
  rm -rf "$RARE_BUNDLE" "$RARE_BUNDLE.yeni" "$RARE_BUNDLE.eski"
  cp -a "$UPD/eski.app" "$RARE_BUNDLE"
}

# next_start VERSION WHAT: the till started by hand runs VERSION from the bundle's place, with
# nothing left beside it; then it is stopped again.
next_start() {
  mark_log
  start_till --arkaplan
  wait_log "Borvek Rare ${1//./\\.} başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
  wait_log "8090 hazır" 120
  [ "$(upd_version "$RARE_BUNDLE")" = "$1" ] || fail "yerindeki paket $1 değil ($2)"
  [ ! -e "$RARE_BUNDLE.yeni" ] && [ ! -e "$RARE_BUNDLE.eski" ] || fail "paketin yanında kalıntı var ($2)"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı ($2): $(ls -A "$TMPDIR")"
  upd_stop "$TILL_PID"
  TILL_PID=
}

# steps 1-5 run before the folders trade places, 6 and 7 after
for step in 1 2 3 4 5 6 7; do
  fresh_old
  mkdir -p "$TMPDIR/BorvekRare-guncelleme-1700000000"  # the script's update folder stays too
  RARE_KILL_AT=$step RARE_KILL_ALL=1 sh -c '"$@"; echo "betik sürdü"' - "$RARE_TOOLS_DIR/rare_place" \
    --guncelleme-yerlestir "$RARE_BUNDLE" "$NEW" 1.0.1 >>"$UPD/kesik.txt" 2>&1 || true
  ! grep -q "betik sürdü" "$UPD/kesik.txt" || fail "betik adım $step sonrasında sürdü"
  want=1.0.0
  [ $step -lt 6 ] || want=1.0.1
  next_start $want "adım $step"
  pass "adım $step öncesinde kesildi: $want çalışıyor"
done

# the till's own program, killed with its copy half-way
fresh_old
for i in $(seq 2000); do echo "$i" >"$NEW/resources/dolgu-$i"; done
setsid "$RARE_BIN" --guncelleme-yerlestir "$RARE_BUNDLE" "$NEW" 1.0.1 &
swap=$!
end=$((SECONDS + 30))
until [ -d "$RARE_BUNDLE.yeni/resources" ]; do
  [ $SECONDS -lt $end ] || fail "kopya başlamadı"
done
# the whole session dies, as in a power cut: the program and the copy it runs (a process group of its
# own); the next start may only come once nothing of it is left
pkill -KILL -s "$swap" || true
wait "$swap" 2>/dev/null || true
end=$((SECONDS + 30))
while pgrep -s "$swap" >/dev/null; do
  [ $SECONDS -lt $end ] || fail "kesilen güncelleme oturumu bitmedi"
  sleep 0.1
done
[ -d "$RARE_BUNDLE.yeni" ] && [ ! -e "$RARE_BUNDLE.yeni/.tamam" ] || fail "kopya yarıda kalmadı"
next_start 1.0.0 "kopya yarıda"
pass "kopya yarıda kesildi: 1.0.0 çalışıyor"
no_injection
