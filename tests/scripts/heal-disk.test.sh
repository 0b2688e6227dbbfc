#!/usr/bin/env bash
# The data folder's disk runs full while sales come in: the cashier is warned once when the free
# room falls below the reserve, no acknowledged sale is lost, the till and its log live on; once room
# is freed the till sells again within seconds and logs that the room is back.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/lib/heal.sh"

# a small file system of the till user's own, mounted by the test command as root
FS=${RARE_SMALL_FS:-}
if [ -z "$FS" ] || [ ! -d "$FS" ] || [ ! -w "$FS" ] || ! mountpoint -q "$FS"; then
  echo "küçük dosya sistemi yok (scripts/test.sh root olarak bağlar)" >&2
  exit 77
fi
find "$FS" -mindepth 1 -delete
export XDG_DATA_HOME=$FS/data
DATA=$XDG_DATA_HOME/BorvekRare
LOG=$DATA/error.log
trap 'stop_selling; cleanup; find "$FS" -mindepth 1 -delete' EXIT
avail() { df --output=avail -B1 "$FS" | tail -n 1 | tr -d ' '; }
MiB=$((1 << 20))

start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "yerel hizmetler gözetleniyor" 5
start_selling
[ "$(avail)" -gt $((520 * MiB)) ] || fail "dosya sistemi bu test için küçük: $(avail) bayt boş"
sleep 2
[ "$(count_log "diskte yer az")" = 0 ] || fail "yer varken uyarı"

# below the reserve: one warning, before anything is refused
mark_log
fallocate -l $(($(avail) - 256 * MiB)) "$FS/dolu-1" || fail "fallocate"
wait_log "diskte yer az: [0-9]+ MB boş, en az 512 MB boş kalmalı \($DATA\)" 10
wait_log "UYARI: Bilgisayarın diskinde yer kalmadı \([0-9]+ MB boş\)\. Yer açılmazsa kasa yakında satışları kaydedemeyecek\." 1
sells_again "$(now)" 5 >/dev/null || fail "pay altında ama dolmadan satış reddedildi"
pass "boş yer payın altında: uyarı, satış sürüyor"

# to the last byte
t=$(now)
dd if=/dev/zero of="$FS/dolu-2" bs=1M status=none 2>/dev/null || true
dd if=/dev/zero of="$FS/dolu-3" bs=4k status=none 2>/dev/null || true
echo "  dolu: $(avail) bayt boş"
[ "$(avail)" -lt $((64 * 1024)) ] || fail "disk dolmadı"
sleep 10
kill -0 "$TILL_PID" || fail "kasa disk dolunca bitti"
echo "  disk doluyken: $(refused_since "$t") satış reddedildi, $(awk -v t="$t" '$1 > t && $2 == 200' "$SOLD" | wc -l) onaylandı"

# room again
rm -f "$FS"/dolu-*
t=$(now)
wait_log "diskte yeniden yer var: [0-9]+ MB boş \($DATA\)" 15
d=$(sells_again "$t" 30) || fail "yer açıldıktan sonra satış yok: $(tail -n 3 "$SOLD")"
kill -0 "$TILL_PID" || fail "kasa bitti"
[ "$(count_log "UYARI: Bilgisayarın diskinde")" = 1 ] || fail "disk uyarısı birden çok"
[ "$(count_log "diskte yer az")" = 1 ] || fail "pay altına iniş birden çok"
pass "yer açıldı: $d sn sonra satış, günlükte yer geri geldi satırı, uyarı bir kez"

stop_selling
n=$(all_stored_once)
pass "$n onaylı satışın her biri bir kez kayıtlı; disk dolunca hiçbiri kaybolmadı"
