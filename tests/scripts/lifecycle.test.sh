#!/usr/bin/env bash
# One till per user: the launch line, a second start, a background second start, a stale lock
# file, and SIGTERM taking the orderly way out.
. "$(dirname "$0")/lib/e2e.sh"

mkdir -p "$DATA"
: >"$DATA/rare.lock"  # a lock file left by a killed run blocks nothing: only the lock counts

start_till
first=$TILL_PID
wait_log "Borvek Rare [0-9.]+ başlıyor\. paket=$RARE_BUNDLE$" 30
pass "açılış satırı"

# a second start with --arkaplan exits 0 and shows nothing
"$RARE_BIN" --arkaplan || fail "ikinci (arka plan) açılış 0 ile bitmedi"
[ "$(count_log 'Borvek Rare .* başlıyor')" -eq 1 ] || fail "ikinci kopya başladı"
pass "ikinci arka plan açılışı sessiz"

# once the sales application has loaded (which shows the window of a normal start), hide the
# window; then an ordinary second start brings the first copy to the front
/usr/bin/python3 "$RARE_SOURCE_DIR/tests/tools/a11y.py" wait "$first" entry "Adınız" 120 || fail "giriş sayfası yüklenmedi"
sleep 1
for w in $(till_windows --onlyvisible --name 'Borvek Rare'); do xdotool windowunmap "$w"; done
sleep 0.5
[ -z "$(till_windows --onlyvisible --name 'Borvek Rare')" ] || fail "pencere gizlenemedi"
"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
end=$((SECONDS + 15))
until [ -n "$(till_windows --onlyvisible --name 'Borvek Rare')" ]; do
  [ $SECONDS -lt $end ] || fail "ilk kopya öne gelmedi"
  sleep 0.2
done
kill -0 "$first" || fail "ilk kopya kapandı"
pass "ikinci açılış ilk kopyayı öne getirdi"

kill -TERM "$first"
wait_gone "$first" 90
code=0; wait "$first" || code=$?
[ "$code" -eq 0 ] || fail "SIGTERM sonrası çıkış kodu $code"
wait_log "uygulama kapanıyor" 5
pass "SIGTERM: uygulama kapanıyor, çıkış 0"

# the lock of the ended run is gone: a new start runs
start_till --arkaplan
wait_log "Borvek Rare [0-9.]+ başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
pass "kilit serbest"
