#!/usr/bin/env bash
# Start-up of the stack: the till from program start until the sales screen answers (warm: version
# prepared, cluster stopped; first: empty data folder), beside the same components started by hand.
set -euo pipefail
: "${RARE_BUNDLE:?run through scripts/bench.sh}"
RUNS=${RUNS:-5}
res=$RARE_BUNDLE/resources
. "$(dirname "$0")/lib/stack.sh"
if { exec 9>>/tmp/rare-e2e.lock; } 2>/dev/null; then flock 9; fi

now() { date +%s.%N; }
# waits until the sales screen answers with the catalogue (the database is up behind it)
wait_sales() {
  local end=$((SECONDS + 300))
  local jar=$root/jar
  until curl -s -o /dev/null -c "$jar" -b "$jar" --max-time 2 -d ad=Olcum http://127.0.0.1:8090/public/pos/login.php 2>/dev/null &&
        curl -sf -b "$jar" --max-time 2 http://127.0.0.1:8090/public/pos/index.php 2>/dev/null | grep -q 'Ekmek'; do
    [ $SECONDS -lt $end ] || {
      echo "satış ekranı açılmadı" >&2
      grep -vE '\] php(-lan)?\.err\] \[' "$data/error.log" 2>/dev/null | tail -n 20 >&2
      exit 1
    }
    sleep 0.01
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

bench_data_folder

# start_till: starts the till and waits for the sales screen; the time it took in $took
start_till() {
  local t0=$(now)
  "$RARE_BUNDLE/bin/borvek-rare" --arkaplan >/dev/null 2>&1 &
  till=$!
  wait_sales
  took=$(echo "$(now) - $t0" | bc)
}

start_till
first=$took
stop_all

warm=()
for _ in $(seq "$RUNS"); do start_till; warm+=("$took"); stop_all; done

# the same components by hand: database server, both web servers, the catalogue behind them
key=$(secret-tool lookup service com.zenarteks.borvekkasa account bpack)
hand=()
for _ in $(seq "$RUNS"); do
  t0=$(now)
  start_stack_by_hand "$res" "$data" "$key" 127.0.0.1:8090 0.0.0.0:8095
  wait_sales
  hand+=("$(echo "$(now) - $t0" | bc)")
  stop_all
done

w=$(printf '%s\n' "${warm[@]}" | median)
h=$(printf '%s\n' "${hand[@]}" | median)
printf 'ilk açılış (boş veri klasörü) : %.3f s\n' "$first"
printf 'sıcak açılış, kasa (medyan %d): %.3f s\n' "$RUNS" "$w"
printf 'elle başlatılan yığın (medyan) : %.3f s\n' "$h"
printf 'oran kasa / elle               : %.2fx  (hedef <= 1.15x)\n' "$(echo "$w / $h" | bc -l)"
