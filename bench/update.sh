#!/usr/bin/env bash
# Update package: a 200 MB package checked by the till's own code (SHA-256 of the whole package read
# piece by piece, as the download hands it over, then the ECDSA P-256 signature), beside
# `openssl dgst -sha256` of the same file. Goal: within 1.1× of openssl. Then the same package
# downloaded from a local HTTPS server into an update folder, hashed as it arrives and verified, with
# the peak memory of the downloading process: it stays flat whatever the package's size.
#
# usage: bash scripts/bench.sh update       (or, after a build: bash bench/update.sh)
# RARE_BUILD_DIR picks another build folder, RARE_BENCH_MB another package size.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
tool=$build/tests/rare_verify
mb=${RARE_BENCH_MB:-200}
rounds=7
[ -x "$tool" ] || { echo "önce derleyin: $tool yok" >&2; exit 1; }

work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/indir"
head -c "${mb}M" /dev/urandom >"$work/www/paket.zip"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/imza.key" 2>/dev/null
openssl pkey -in "$work/imza.key" -pubout -out "$work/update.pub"
openssl dgst -sha256 -sign "$work/imza.key" "$work/www/paket.zip" | openssl base64 -A >"$work/imza.txt"
cat "$work/www/paket.zip" >/dev/null  # both read it from the page cache

# rounds alternate between the two, so that a slower moment of the machine hits both alike
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
best_openssl= verify=
for _ in $(seq $rounds); do
  t0=$(date +%s.%N)
  openssl dgst -sha256 "$work/www/paket.zip" >/dev/null
  t1=$(date +%s.%N)
  best_openssl=$(best "$best_openssl" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  out=$("$tool" file "$work/update.pub" "$work/www/paket.zip" "$work/imza.txt" 1)
  [ "$(sed -n 1p <<<"$out")" = ok ] || { echo "imza doğrulanamadı" >&2; exit 1; }
  verify=$(best "$verify" "$(awk '$1 == "seconds" { print $2 }' <<<"$out")")
done

# the download from the tests' HTTPS server on 127.0.0.1
sh "$src/tests/tools/make-test-ca.sh" "$work/ca" >/dev/null 2>&1
node "$src/tests/tools/update-server.js" "$work/ca/server.pem" "$work/ca/server.key" "$work/www" "$work/port" &
server=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.1; done
out=$(SSL_CERT_FILE=$work/ca/ca.pem "$tool" url "$work/update.pub" "https://127.0.0.1:$(cat "$work/port")/paket.zip" \
  "$work/imza.txt" "$work/indir")
[ "$(sed -n 1p <<<"$out")" = ok ] || { echo "indirilen paket doğrulanamadı" >&2; exit 1; }
cmp -s "$work/www/paket.zip" "$work/indir/paket.zip" || { echo "indirilen paket farklı" >&2; exit 1; }
download=$(awk '$1 == "seconds" { print $2 }' <<<"$out")
peak=$(awk '$1 == "peak" { print $2 }' <<<"$out")

awk -v mb="$mb" -v o="$best_openssl" -v v="$verify" -v d="$download" -v p="$peak" 'BEGIN {
  printf "paket: %d MB (en iyi %d tur)\n", mb, '"$rounds"'
  printf "  openssl dgst -sha256 (dosyadan)        %8.3f s  %7.0f MB/s\n", o, mb / o
  printf "  Updater: dosyadan parça parça doğrula  %8.3f s  %7.0f MB/s\n", v, mb / v
  printf "  oran Updater / openssl                 %8.2f×  (hedef ≤ 1.10×)\n", v / o
  printf "  HTTPS ile indir + doğrula (127.0.0.1)  %8.3f s  %7.0f MB/s\n", d, mb / d
  printf "  indiren sürecin en yüksek belleği      %8.1f MiB (paket %d MB)\n", p / 1024, mb
}'
