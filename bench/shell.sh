#!/usr/bin/env bash
# Web shell benchmark, in the real web view with the real stack:
#   - bridge round trip over 2,000 sequential invokes (median and p99),
#   - time from program start to the sales page's first bridge message, stack warm (against the
#     minimal window's alone and plus the start of the same stack by hand),
#   - PSS of the till's whole process tree,
# and beside them a minimal GTK window with one WebKitGTK view loading the same page and posting
# through WebKit's own message handler, with the ratios.
#
# usage: bash bench/shell.sh            (after a build; RARE_BUILD_DIR picks another build folder)
# As root it runs itself as the till's user "rare"; without a desktop it opens a private one.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
runs=${RARE_BENCH_RUNS:-3}

if [ "$(id -u)" -eq 0 ]; then
  id rare >/dev/null 2>&1 || useradd -m -s /bin/bash rare
  exec runuser -u rare -- env -i HOME="$(getent passwd rare | cut -d: -f6)" USER=rare LOGNAME=rare \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 RARE_BUILD_DIR="$build" RARE_BENCH_RUNS="$runs" \
    ${DISPLAY:+DISPLAY=$DISPLAY} bash "$src/bench/shell.sh"
fi
if [ -z "${RARE_BENCH_SESSION:-}" ] && { [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; }; then
  . "$src/scripts/lib.sh"
  RARE_BENCH_SESSION=1 private_session env RARE_BENCH_SESSION=1 bash "$src/bench/shell.sh"
  exit
fi

. "$src/bench/lib/stack.sh"
bundle=$build/BorvekRare.app
minimal=$build/bench/bench_minimal_view
for f in "$bundle/bin/borvek-rare" "$minimal"; do
  [ -x "$f" ] || { echo "önce derleyin: cmake --build $build ($f yok)" >&2; exit 1; }
done

root=$(mktemp -d /tmp/rare-bench-XXXXXX)
export XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
# the till's window the size of the minimal one (1280x800), so both views paint as many pixels
mkdir -p "$XDG_CONFIG_HOME/BorvekRare"
printf '[BorvekRare]\npencereBoyutu=1280x800\n' >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
data=$XDG_DATA_HOME/BorvekRare
log=$data/error.log
results=$root/results.txt
till=
collector=
. "$src/bench/lib/till.sh"
finish() {
  end_till
}
trap finish EXIT

die() { echo "bench: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
now_ms() { date +%s%3N; }
wait_for() {  # wait_for SECONDS CMD...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
logged() { [ -f "$log" ] && grep -q "$1" "$log"; }
reported() { [ -s "$results" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Every process below PID (PID included).
tree() {
  ps -e -o pid=,ppid= | awk -v r="$1" '{p[$1]=$2} END{n=1; s[1]=r; print r;
    while (n) { c=s[n--]; for (k in p) if (p[k]==c) { print k; s[++n]=k } } }'
}
pss_kb() {
  local sum=0 p v
  for p in "$@"; do
    v=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
# "name=kB ..." per command name, biggest first.
pss_by_name() {
  local p
  for p in "$@"; do
    printf '%s %s\n' "$(ps -o comm= -p "$p" 2>/dev/null || echo ?)" "$(pss_kb "$p")"
  done | awk '{s[$1]+=$2} END{for (k in s) print s[k], k}' | sort -rn | awk '{printf "%s=%d MiB ", $2, $1/1024}'
}

# The collector, serving nothing but taking the page's results.
www=$root/www
mkdir -p "$www"
cp "$src/tests/scripts/shell-pages/router.php" "$www/"
port=$((20000 + RANDOM % 20000))
RESULTS=$results php -S "127.0.0.1:$port" -t "$www" "$www/router.php" >/dev/null 2>&1 &
collector=$!
sleep 0.5

start_till() { "$bundle/bin/borvek-rare" "$@" >/dev/null 2>&1 & till=$!; }
stop_till() { kill -TERM "$till"; wait_for 60 gone "$till" || die "kasa kapanmadı"; till=; }

echo "Isınma: ilk açılış (uygulama kopyası, veritabanı)..." >&2
start_till --arkaplan
wait_for 180 logged "rare ekranı arkada hazır" || die "ilk açılış bitmedi"
stop_till
mkdir -p "$data/app/public/test"
cp "$src/bench/shell/bench.html" "$data/app/public/test/"
printf '<?php\nheader("Location: /public/test/bench.html?c=%s", true, 302);\n' "$port" >"$data/app/public/pos/index.php"

# One measured run: start PROGRAM ARGS; prints "first_ms rtt_json_file pss_kb breakdown".
declare -a till_first=() till_pss=() min_first=() min_pss=()
measure() {
  local kind=$1 pid t0 first pss
  : >"$results"
  t0=$(now_ms)
  if [ "$kind" = till ]; then start_till; pid=$till; else "$minimal" "http://127.0.0.1:8090/public/test/bench.html?c=$port" >/dev/null 2>&1 & pid=$!; fi
  wait_for 180 reported || die "$kind: sonuç gelmedi"
  sleep 1
  first=$(php -r '$j = json_decode(file_get_contents($argv[1]), true); echo round($j["sent"] - $argv[2]);' "$results" "$t0")
  mapfile -t pids < <(tree "$pid")
  pss=$(pss_kb "${pids[@]}")
  cp "$results" "$root/$kind.rtt.json"
  if [ "$kind" = till ]; then
    till_first+=("$first"); till_pss+=("$pss"); till_names=$(pss_by_name "${pids[@]}")
    detached=$(pss_kb $(pgrep -f "$data/pgdata|$data/agent/borvek-agent.js" || true))
    stop_till
  else
    min_first+=("$first"); min_pss+=("$pss"); min_names=$(pss_by_name "${pids[@]}")
    kill -TERM "$pid"; wait_for 30 gone "$pid" || kill -KILL "$pid"
  fi
}

for i in $(seq "$runs"); do
  echo "Kasa ölçümü $i/$runs..." >&2
  measure till
done
# The minimal view loads the same page from the same stack, started by hand before each run (database
# server and web server, as the till starts them; timed, since the till's start includes its stack's):
# no other WebKit process may share the pages of its libraries, or its proportional share of them
# would look half as large.
res=$bundle/resources
key=$(secret-tool lookup service com.zenarteks.borvekkasa account bpack)
declare -a hand_ms=()
for i in $(seq "$runs"); do
  t0=$(now_ms)
  start_stack_by_hand "$res" "$data" "$key" 127.0.0.1:8090 || die "PostgreSQL başlamadı"
  until curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:8090/public/test/bench.html"; do
    [ $(($(now_ms) - t0)) -lt 30000 ] || die "elle başlatılan yığın yanıt vermiyor"
    sleep 0.01
  done
  hand_ms+=($(($(now_ms) - t0)))
  echo "Asgari görünüm ölçümü $i/$runs..." >&2
  measure minimal
  pkill -f "^$res/php/php " 2>/dev/null || true
  "$res/pgsql/bin/pg_ctl" stop -D "$data/pgdata" -m fast -w >/dev/null 2>&1 || true
done

php -r '
function median(array $a) { sort($a); $n = count($a); return $n % 2 ? $a[intdiv($n, 2)] : ($a[$n / 2 - 1] + $a[$n / 2]) / 2; }
function p99(array $a) { sort($a); return $a[(int) ceil(0.99 * count($a)) - 1]; }
[$_, $tr, $mr, $tf, $mf, $tp, $mp, $tn, $mn, $det, $hs] = $argv;
$tj = json_decode(file_get_contents($tr), true); $t = $tj["rtt"];
$mj = json_decode(file_get_contents($mr), true); $m = $mj["rtt"];
$tf = array_map("floatval", explode(" ", $tf)); $mf = array_map("floatval", explode(" ", $mf));
$tp = array_map("floatval", explode(" ", $tp)); $mp = array_map("floatval", explode(" ", $mp));
$hs = array_map("floatval", explode(" ", $hs));
$rows = [
  ["köprü gidiş-dönüş ortalama (ms)", $tj["total"] / $tj["count"], $mj["total"] / $mj["count"]],
  ["köprü gidiş-dönüş medyan (ms)", median($t), median($m)],
  ["köprü gidiş-dönüş p99 (ms)", p99($t), p99($m)],
  ["açılıştan ilk iletiye (ms, medyan)", median($tf), median($mf)],
  ["  asgari + elle yığın açılışı (ms)", median($tf), median($mf) + median($hs)],
  ["PSS süreç ağacı (MiB, medyan)", median($tp) / 1024, median($mp) / 1024],
];
printf("%-38s %12s %12s %8s\n", "", "kasa", "asgari", "oran");
foreach ($rows as [$name, $a, $b]) printf("%-38s %12.3f %12.3f %8.2f\n", $name, $a, $b, $b > 0 ? $a / $b : 0);
printf("\nkasa ağacı: %s\nasgari ağaç: %s\n", $tn, $mn);
printf("kasanın ağaç dışı (ayrık) yığın süreçleri, PostgreSQL ve ajan: %.1f MiB\n", $det / 1024);
printf("(%d ardışık gidiş-dönüş; sayfanın saati 1 ms adımlı olduğundan medyan ve p99 10’luk grupların ortalamalarından)\n", $tj["count"]);
printf("(açılış süresi kasada yığının sıcak açılışını da içerir; asgari görünümde yığın önceden elle başlatıldı,\n");
printf(" elle başlatılması medyan %.0f ms sürdü: ikinci açılış satırı kasayı bu toplamla karşılaştırır)\n", median($hs));
' "$root/till.rtt.json" "$root/minimal.rtt.json" "${till_first[*]}" "${min_first[*]}" "${till_pss[*]}" "${min_pss[*]}" \
  "$till_names" "$min_names" "$detached" "${hand_ms[*]}"
