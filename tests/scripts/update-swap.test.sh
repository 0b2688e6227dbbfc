#!/usr/bin/env bash
# The swap of the bundle dies at every step, as in a power cut (the swap and the script that ran it
# are killed, nothing after them runs), and once more in the middle of the copy: every time, the next
# start of the till settles what was left, runs a complete bundle (1.0.0 before the folders traded
# places, 1.0.1 after) up to its sales server, and leaves nothing beside it. Then a half-removed
# bundle with an entry that cannot be removed, a complete copy beside it: the copy goes in.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

upd_setup
upd_package 1.0.1 rare-1.0.1.zip
mkdir -p "$UPD/acik"
bsdtar -xf "$WWW/rare-1.0.1.zip" -C "$UPD/acik"
NEW=$UPD/acik/BorvekRare.app
cp -a "$RARE_BUNDLE" "$UPD/eski.app"

fresh_old() {
  chmod -R u+w "$RARE_BUNDLE" "$RARE_BUNDLE.yeni" 2>/dev/null || true
  rm -rf "$RARE_BUNDLE" "$RARE_BUNDLE.yeni" "$RARE_BUNDLE.eski" "$RARE_BUNDLE.onceki"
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

# steps 1-6 of the shared folder replacement run before the folders trade places, 7 and 8 after
for step in 1 2 3 4 5 6 7 8; do
  fresh_old
  mkdir -p "$TMPDIR/BorvekRare-guncelleme-1700000000"  # the script's update folder stays too
  RARE_KILL_AT=$step RARE_KILL_ALL=1 sh -c '"$@"; echo "betik sürdü"' - "$RARE_TOOLS_DIR/rare_place" \
    --guncelleme-yerlestir "$RARE_BUNDLE" "$NEW" 1.0.1 >>"$UPD/kesik.txt" 2>&1 || true
  ! grep -q "betik sürdü" "$UPD/kesik.txt" || fail "betik adım $step sonrasında sürdü"
  want=1.0.0
  [ $step -lt 7 ] || want=1.0.1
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

# 1.0.0 placed with the list of its files, then 1.0.1 copied and marked beside it (killed right
# before the exchange); 1.0.0 loses a file and gains a folder its user cannot empty
fresh_old
"$RARE_TOOLS_DIR/rare_place" --guncelleme-yerlestir "$RARE_BUNDLE" "$UPD/eski.app" 1.0.0 || fail "1.0.0 yerleşmedi"
rm -rf "$RARE_BUNDLE.onceki"
RARE_KILL_AT=6 "$RARE_TOOLS_DIR/rare_place" --guncelleme-yerlestir "$RARE_BUNDLE" "$NEW" 1.0.1 || true
[ -f "$RARE_BUNDLE.yeni/.tamam" ] || fail "işaretli kopya yok"
rm -f "$RARE_BUNDLE/resources/update.pub"
mkdir -p "$RARE_BUNDLE/kilitli"
echo x >"$RARE_BUNDLE/kilitli/dosya"
chmod 0555 "$RARE_BUNDLE/kilitli"
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
grep -qF "] yarım kalan güncellemeden kalan $RARE_BUNDLE.yeni yerine kondu" "$LOG" || fail "yerine koyma günlükte yok"
grep -qF "] yarım kalan güncellemeden kalan $RARE_BUNDLE.yeni silinemedi: $RARE_BUNDLE.yeni/kilitli/dosya: Permission denied" \
  "$LOG" || fail "silinemeyen kalıntı günlükte yok"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.1 ] || fail "tam kopya yerine konmadı"
[ -e "$RARE_BUNDLE.yeni/kilitli/dosya" ] || fail "silinemeyen kalıntı yok"
upd_stop "$TILL_PID"
TILL_PID=
chmod 0755 "$RARE_BUNDLE.yeni/kilitli"
next_start 1.0.1 "silinemeyen kalıntı açıldıktan sonra"
pass "yarım paketteki silinemeyen klasör tam kopyayı dışarıda tutmadı: 1.0.1 çalışıyor"
no_injection
