#!/usr/bin/env bash
# The copy of the application files into the data folder dies at every step, as in a power cut:
# every time, the next start of the till serves complete application files of its version (the
# sales server answers) and the entries the application keeps between versions are all there.
. "$(dirname "$0")/lib/e2e.sh"

VERSION=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]+"/Info.json"))["version"])' "$RARE_BUNDLE")

# the first start makes the data folder: cluster, application files
start_till --arkaplan
wait_log "8090 hazır" 300
stop_till
[ "$(cat "$DATA/app/.surum")" = "$VERSION" ] || fail "ilk açılışta .surum"

# steps 1-6 come before the exchange (11 and 12 inside the copy, before each kept entry moves), 7 and 8 after
for step in 1 2 11 12 3 4 5 6 7 8; do
  # the files of an older version, with what the shop keeps in them
  printf '0.9.0' >"$DATA/app/.surum"
  mkdir -p "$DATA/app/uploads" "$DATA/app/updates"
  printf 'RESIM %s' "$step" >"$DATA/app/uploads/urun-$step.webp"
  printf 'YAMA %s' "$step" >"$DATA/app/updates/yama-$step.txt"
  status=0
  RARE_KILL_AT=$step "$RARE_TOOLS_DIR/rare_prepare" "$RARE_BUNDLE" >>"$E2E_ROOT/kesik.txt" 2>&1 || status=$?
  [ $status -eq 137 ] || fail "kopya adım $step öncesinde öldürülmedi ($status)"

  mark_log
  start_till --arkaplan
  wait_log "8090 hazır" 120
  [ "$(sales_page 8090)" = 200 ] || fail "satış ekranı açılmadı (adım $step)"
  [ "$(cat "$DATA/app/.surum")" = "$VERSION" ] || fail ".surum $VERSION değil (adım $step)"
  [ -f "$DATA/app/sys/srv.sys" ] || fail "uygulama dosyaları eksik (adım $step)"
  for s in 1 2 11 12 3 4 5 6 7 8; do
    [ "$(cat "$DATA/app/uploads/urun-$s.webp")" = "RESIM $s" ] || fail "yüklenen resim $s kayboldu (adım $step)"
    [ "$(cat "$DATA/app/updates/yama-$s.txt")" = "YAMA $s" ] || fail "yama $s kayboldu (adım $step)"
    [ "$s" != "$step" ] || break
  done
  stop_till
  pass "kopya adım $step öncesinde kesildi: uygulama dosyaları tam, korunanlar yerinde"
done
[ ! -e "$DATA/app.yeni" ] || fail "ara klasör kaldı"
