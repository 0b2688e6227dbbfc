#!/usr/bin/env bash
# Counter devices benchmark, in the real web view with the real stack: N printer_status requests to
# a thermal printer of the benchmark's own on loopback (bridge call → the printer's DLE EOT answer →
# the page), and N barcode scans written to a pseudo-terminal as the scanner, each timed from its
# write to the page's rare-barcode event (median, p95).
#
# usage: bash scripts/bench.sh devices   (RARE_DEVICE_SAMPLES: samples of each kind, 300)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
count=${RARE_DEVICE_SAMPLES:-300}
bundle=$build/BorvekRare.app
[ -x "$bundle/bin/borvek-rare" ] || { echo "önce derleyin: cmake --build $build" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "masaüstü oturumu yok: bash scripts/bench.sh devices" >&2
  exit 1
fi
# the till's ports are fixed: wait for the end-to-end tests' turn
exec 9>>/tmp/rare-e2e.lock
flock 9

root=$(mktemp -d /tmp/rare-bench-XXXXXX)
export XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
data=$XDG_DATA_HOME/BorvekRare
log=$data/error.log
results=$root/results.txt
till= collector= helpers=
. "$src/bench/lib/till.sh"
finish() {
  for p in $helpers; do kill "$p" 2>/dev/null; done
  end_till
}
trap finish EXIT
die() { echo "bench: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
wait_for() {  # wait_for SECONDS CMD...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
logged() { [ -f "$log" ] && grep -q "$1" "$log"; }
reported() { grep -q "$1" "$results" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }
free() { local p; while :; do p=$((20000 + RANDOM % 20000)); ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && { echo "$p"; return; }; done; }

dev=$root/cihaz
mkdir -p "$dev"
python3 "$src/tests/tools/escpos-printer.py" "$dev/yazici" 12121212 >"$dev/yazici.port" &
helpers="$helpers $!"
python3 "$src/tests/tools/pty-device.py" "$dev" barkod &
helpers="$helpers $!"
wait_for 10 test -s "$dev/yazici.port" || die "yazıcı benzeri başlamadı"
wait_for 10 test -s "$dev/barkod.path" || die "sözde uçbirim açılmadı"

www=$root/www
mkdir -p "$www"
cp "$src/tests/scripts/shell-pages/router.php" "$www/"
port=$(free)
RESULTS=$results php -S "127.0.0.1:$port" -t "$www" "$www/router.php" >/dev/null 2>&1 &
collector=$!
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || die "toplayıcı açılmadı"

start_till() { "$bundle/bin/borvek-rare" "$@" >/dev/null 2>&1 & till=$!; }
echo "Isınma: ilk açılış (uygulama kopyası, veritabanı)..." >&2
start_till --arkaplan
wait_for 180 logged "rare ekranı arkada hazır" || die "ilk açılış bitmedi"
kill -TERM "$till"; wait_for 60 gone "$till" || die "kasa kapanmadı"
mkdir -p "$data/app/public/test"
cp "$src/bench/devices/devices.html" "$data/app/public/test/"
printf 'var PRINTER = %s, SCANNER = "%s", N = %d;\n' "$(cat "$dev/yazici.port")" "$(cat "$dev/barkod.path")" "$count" \
  >"$data/app/public/test/fixture.js"
printf '<?php\nheader("Location: /public/test/devices.html?c=%s", true, 302);\n' "$port" >"$data/app/public/pos/index.php"

echo "Ölçüm: $count durum isteği + $count tarama..." >&2
start_till
wait_for 180 reported '"status"' || die "durum sonuçları gelmedi"
grep -q '"error"' "$results" && die "sayfa: $(grep '"error"' "$results")"
wait_for 10 logged "barkod okuyucu açıldı" || die "barkod okuyucu açılmadı"
# one scan every 20 ms, each the wall-clock time of its write in microseconds
python3 - "$dev/barkod.in" "$count" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
for _ in range(int(sys.argv[2])):
    os.write(fd, b"%d\r" % int(time.time() * 1e6))
    time.sleep(0.02)
PY
wait_for 60 reported '"scans"' || die "tarama sonuçları gelmedi ($(grep -c . "$results") satır)"

php -r '
function median(array $a) { sort($a); $n = count($a); return $n % 2 ? $a[intdiv($n, 2)] : ($a[$n / 2 - 1] + $a[$n / 2]) / 2; }
function p95(array $a) { sort($a); return $a[(int) ceil(0.95 * count($a)) - 1]; }
$r = [];
foreach (file($argv[1]) as $l) { $j = json_decode($l, true); if (is_array($j)) $r += $j; }
printf("%-44s %10s %10s %10s %8s\n", "", "medyan ms", "p95 ms", "hedef p95", "p95/hedef");
foreach ([["durum isteği → yanıt (loopback, DLE EOT)", $r["status"], 50], ["tarama yazıldı → sayfa olayı", $r["scans"], 20]] as [$n, $v, $goal])
  printf("%-44s %10.2f %10.2f %10d %8.2f\n", $n, median($v), p95($v), $goal, p95($v) / $goal);
printf("(%d durum isteği, ısınmada 5; %d tarama, 20 ms arayla)\n", count($r["status"]), count($r["scans"]));
' "$results"
