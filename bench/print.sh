#!/usr/bin/env bash
# Receipt printing benchmark, in the real web view with the real stack and a private CUPS server on
# the loopback address: 200 HTML receipts (laid out off screen, printed to PDF, sent to a PDF roll
# queue) and 200 raw ESC/POS receipts (to a raw queue whose printer is a listener of the
# benchmark), each timed from the page's bridge call to the job completed in CUPS (median, p95), and
# the till's memory before and after them.
#
# usage: bash scripts/bench.sh print   (RARE_PRINT_RECEIPTS: receipts of each kind, 200)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
count=${RARE_PRINT_RECEIPTS:-200}
bundle=$build/BorvekRare.app
[ -x "$bundle/bin/borvek-rare" ] || { echo "önce derleyin: cmake --build $build" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "masaüstü oturumu yok: bash scripts/bench.sh print" >&2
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
till= collector= listener=
. "$src/bench/lib/till.sh"
. "$src/tests/scripts/lib/cups.sh"
finish() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  stop_cups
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
mem() { awk '/^(VmRSS|Pss):/ {print $2}' "/proc/$till/status" "/proc/$till/smaps_rollup" 2>/dev/null | paste -sd' '; }

start_cups "$root/cups" || die "CUPS başlamadı"
raw=$(free)
socat -u "TCP-LISTEN:$raw,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
listener=$!
/usr/sbin/lpadmin -p kagit -E -v "file:///dev/null" -P "$src/tests/data/fis-pdf.ppd" 2>/dev/null
/usr/sbin/lpadmin -p termal -E -v "socket://127.0.0.1:$raw" -m raw 2>/dev/null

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
cp "$src/bench/print/print.html" "$data/app/public/test/"
printf 'var FIXTURE = "%s"; var N = %d;\n' "$(base64 -w0 "$src/tests/data/fis-escpos.bin")" "$count" \
  >"$data/app/public/test/fixture.js"
printf '<?php\nheader("Location: /public/test/print.html?c=%s", true, 302);\n' "$port" >"$data/app/public/pos/index.php"

echo "Ölçüm: $count HTML + $count ham fiş..." >&2
start_till
wait_for 180 reported ready || die "sayfa hazır olmadı"
before=$(mem)
echo 'window.GO = true;' >"$www/go.js"
wait_for $((count * 3 + 120)) reported '"html"' || die "sonuç gelmedi"
after=$(mem)
grep -q '"error"' "$results" && die "sayfa: $(grep '"error"' "$results")"
jobs=$(lpstat -W all -o | wc -l)

php -r '
function median(array $a) { sort($a); $n = count($a); return $n % 2 ? $a[intdiv($n, 2)] : ($a[$n / 2 - 1] + $a[$n / 2]) / 2; }
function p95(array $a) { sort($a); return $a[(int) ceil(0.95 * count($a)) - 1]; }
$r = null;
foreach (file($argv[1]) as $l) { $j = json_decode($l, true); if (isset($j["html"])) $r = $j; }
[$rb, $pb] = array_map("intval", explode(" ", $argv[2])); [$ra, $pa] = array_map("intval", explode(" ", $argv[3]));
printf("%-36s %10s %10s %10s\n", "", "medyan ms", "p95 ms", "hedef p95");
printf("%-36s %10.1f %10.1f %10s\n", "HTML fiş (çağrıdan iş tamamlanana)", median($r["html"]), p95($r["html"]), "1000");
printf("%-36s %10.1f %10.1f %10s\n", "ham ESC/POS fiş", median($r["raw"]), p95($r["raw"]), "100");
printf("kasa belleği önce: RSS %.1f MiB, PSS %.1f MiB; sonra: RSS %.1f MiB, PSS %.1f MiB (%+.1f %%)\n",
       $rb / 1024, $pb / 1024, $ra / 1024, $pa / 1024, 100 * ($ra - $rb) / max($rb, 1));
printf("(%d + %d fiş, ısınmada 5 + 5; CUPS %d iş kabul etti)\n", count($r["html"]), count($r["raw"]), $argv[4]);
' "$results" "$before" "$after" "$jobs"
