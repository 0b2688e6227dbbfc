#!/usr/bin/env bash
# Soak benchmark: the till runs for a long stretch with the customer display polling, while
# 100,000 requests go to the sales server (RARE_SOAK_REQUESTS) and the page makes 100,000 bridge
# round trips (RARE_SOAK_BRIDGE). Four times a second it samples the till's resident memory, its open
# descriptors and the size of its log files; after a warm-up of the first 10 s of the load
# (RARE_SOAK_WARMUP), in which every path has run and WebKit has opened what it opens once, it prints
# their growth from the first to the last tenth of the measured run. Goal: no growth beyond noise
# (memory under 5 %, descriptors 0, the diagnostics log within its rotation limit of six files of 10 MiB).
#
# usage: bash bench/soak.sh            (after a build; RARE_BUILD_DIR picks another build folder)
# As root it runs itself as the till's user "rare"; without a desktop it opens a private one.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
requests=${RARE_SOAK_REQUESTS:-100000}
bridge=${RARE_SOAK_BRIDGE:-100000}
warmup=${RARE_SOAK_WARMUP:-10}

if [ "$(id -u)" -eq 0 ]; then
  id rare >/dev/null 2>&1 || useradd -m -s /bin/bash rare
  exec runuser -u rare -- env -i HOME="$(getent passwd rare | cut -d: -f6)" USER=rare LOGNAME=rare \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 RARE_BUILD_DIR="$build" RARE_SOAK_REQUESTS="$requests" \
    RARE_SOAK_BRIDGE="$bridge" RARE_SOAK_WARMUP="$warmup" ${DISPLAY:+DISPLAY=$DISPLAY} bash "$src/bench/soak.sh"
fi
if [ -z "${RARE_BENCH_SESSION:-}" ] && { [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; }; then
  . "$src/scripts/lib.sh"
  RARE_BENCH_SESSION=1 private_session env RARE_BENCH_SESSION=1 bash "$src/bench/soak.sh"
  exit
fi

bundle=$build/BorvekRare.app
[ -x "$bundle/bin/borvek-rare" ] || { echo "önce derleyin: cmake --build $build" >&2; exit 1; }
# The till's ports are fixed: take turns with the end-to-end tests and the other benchmarks (the till
# itself does not get the lock's descriptor, which would count among its own).
if { exec 9>>/tmp/rare-e2e.lock; } 2>/dev/null; then flock 9; fi

root=$(mktemp -d /tmp/rare-soak-XXXXXX)
export XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
data=$XDG_DATA_HOME/BorvekRare
log=$data/error.log
results=$root/results.txt
samples=$root/samples.txt
till="" collector="" loader=""
. "$src/bench/lib/till.sh"
finish() {
  set +e
  [ -n "$loader" ] && kill "$loader" 2>/dev/null
  end_till
}
trap finish EXIT
die() { echo "soak: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
wait_for() {  # wait_for SECONDS CMD...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done
}
logged() { [ -f "$log" ] && grep -q "$1" "$log"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
bridge_done() { grep -q '^bitti' "$results" 2>/dev/null; }
# The till's open descriptors by what they point at (sockets and pipes without their numbers), counted.
fd_set() {
  for f in "/proc/$till/fd/"*; do readlink "$f"; done 2>/dev/null | sed 's/:\[[0-9]*\]$//' | sort | uniq -c
}

# The collector of the page's progress.
www=$root/www
mkdir -p "$www"
cp "$src/tests/scripts/shell-pages/router.php" "$www/"
port=$((20000 + RANDOM % 20000))
: >"$results"
RESULTS=$results php -S "127.0.0.1:$port" -t "$www" "$www/router.php" >/dev/null 2>&1 &
collector=$!

echo "Isınma: ilk açılış..." >&2
"$bundle/bin/borvek-rare" --arkaplan >/dev/null 2>&1 9>&- & till=$!
wait_for 300 logged "rare ekranı arkada hazır" || die "ilk açılış bitmedi"
kill -TERM "$till"; wait_for 60 gone "$till" || die "kasa kapanmadı"
mkdir -p "$data/app/public/test"
cp "$src/bench/soak/soak.html" "$data/app/public/test/"
printf '<?php\nheader("Location: /public/test/soak.html?c=%s&n=%s", true, 302);\n' "$port" "$bridge" \
  >"$data/app/public/pos/index.php"

"$bundle/bin/borvek-rare" --arkaplan >/dev/null 2>&1 9>&- & till=$!
wait_for 120 logged "8090 hazır" || die "kasa açılmadı"
wait_for 120 grep -q . "$results" || die "sayfa çalışmadı"
echo "Yük: $requests istek, $bridge köprü gidiş-dönüşü..." >&2
php "$src/bench/soak/load.php" "http://127.0.0.1:8090/public/pos/api.php?islem=ekran" "$requests" 4 >"$root/load.txt" &
loader=$!
t0=$SECONDS
while kill -0 "$loader" 2>/dev/null || ! bridge_done; do
  kill -0 "$till" 2>/dev/null || die "kasa kapandı"
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$till/status")
  fds=$(ls "/proc/$till/fd" | wc -l)
  logs=$(stat -c %s "$log"* 2>/dev/null | awk '{n += $1} END {print n + 0}')
  t=$((SECONDS - t0))
  echo "$t $rss $fds $logs $(ls "$log"* | wc -l)" >>"$samples"
  [ "$t" -lt "$warmup" ] || [ -s "$root/fd-first.txt" ] || fd_set >"$root/fd-first.txt"
  sleep 0.25
done
fd_set >"$root/fd-last.txt"
loader=
answered=$(cat "$root/load.txt")
[ "$answered" -eq "$requests" ] || echo "uyarı: $requests isteğin $answered tanesi 200 aldı" >&2
bridge_done || die "köprü bitmedi"

php -r '
$all = array_map(fn($l) => array_map("intval", explode(" ", trim($l))), file($argv[1]));
$rows = array_values(array_filter($all, fn($r) => $r[0] >= (int) $argv[2]));
$n = count($rows); $k = max(1, intdiv($n, 10));
if ($n < 20) { fwrite(STDERR, "soak: ısınmadan sonra yalnız $n örnek var: daha uzun bir yük gerek\n"); exit(1); }
function median(array $a) { sort($a); $c = count($a); return $c % 2 ? $a[intdiv($c, 2)] : ($a[$c / 2 - 1] + $a[$c / 2]) / 2; }
$first = array_slice($rows, 0, $k); $last = array_slice($rows, -$k);
$col = fn($rs, $i) => array_column($rs, $i);
[$r0, $r1] = [median($col($first, 1)), median($col($last, 1))];
[$f0, $f1] = [median($col($first, 2)), median($col($last, 2))];
[$l0, $l1] = [median($col($first, 3)), median($col($last, 3))];
$maxLog = max($col($rows, 3)); $files = max($col($rows, 4));
printf("%d saniye yük; ilk %d saniyesi ısınma, sonraki %d örnek ölçüldü (ilk ve son %d örneğin medyanı)\n",
  end($rows)[0], $argv[2], $n, $k);
printf("%-34s %12s %12s %10s\n", "", "ilk %10", "son %10", "büyüme");
printf("%-34s %12.1f %12.1f %9.1f%%\n", "kasa süreci RSS (MiB)", $r0 / 1024, $r1 / 1024, 100 * ($r1 - $r0) / $r0);
printf("%-34s %12d %12d %+10d\n", "açık tanımlayıcılar", $f0, $f1, $f1 - $f0);
$tenths = [];
for ($i = 0; $i < 10; $i++) {
  $from = intdiv($i * $n, 10);
  $tenths[] = median($col(array_slice($rows, $from, max(1, intdiv(($i + 1) * $n, 10) - $from)), 2));
}
printf("%-34s %s\n", "  her onda birin medyanı", implode(" ", $tenths));
printf("%-34s %12.1f %12.1f\n", "tanı günlüğü, bütün dosyalar (MiB)", $l0 / 1048576, $l1 / 1048576);
printf("günlük en çok %.1f MiB, %d dosya (sınır: 6 dosya, 60 MiB)\n", $maxLog / 1048576, $files);
' "$samples" "$warmup"
if ! cmp -s "$root/fd-first.txt" "$root/fd-last.txt"; then
  echo "ölçümün başıyla sonu arasında değişen tanımlayıcılar (adet, hedef; <: başta, >: sonda):"
  diff "$root/fd-first.txt" "$root/fd-last.txt" | grep '^[<>]' || true
fi
echo "($requests istek 4 paralel bağlantıyla 8090'a, $answered tanesi 200; $bridge köprü gidiş-dönüşü; müşteri ekranı açık;"
echo " ısınma: yükün ilk $warmup saniyesi; içinde her yol bir kez çalışır, WebKit'in bellek izleyicisi de bir kez açıp açık tuttuğu dosyaları açar)"
