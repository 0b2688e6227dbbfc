#!/usr/bin/env bash
# Builds the libFuzzer harnesses of every parser that outside input reaches
# (the scale link's weight extraction and request escapes, the update feed, the
# version comparison, the discovery responder's decision, the bridge messages
# and the user settings) with clang in a build folder of their own and runs
# each for a fixed number of runs. Exits non-zero on the first finding; the crashing
# input is left in <build>/fuzz-work/<harness>/.
#
#   scripts/fuzz.sh            # 1000000 runs each
#   scripts/fuzz.sh 20000      # a quicker pass
#   scripts/fuzz.sh 1000000 fuzz_version fuzz_bridge   # only these harnesses
#   RARE_FUZZ_BUILD=/tmp/fz scripts/fuzz.sh
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${RARE_FUZZ_BUILD:-$src/build-fuzz}"
runs="${1:-1000000}"
harnesses=(fuzz_scale_weight fuzz_scale_cmd fuzz_update_feed fuzz_version fuzz_discovery fuzz_bridge fuzz_defaults)
[ $# -gt 1 ] && harnesses=("${@:2}")

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRARE_FUZZ=ON -DRARE_UI=OFF -DRARE_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target "${harnesses[@]}"

seed() {  # seed <dir> <name> <printf format>
  printf "$3" >"$1/$2"
}

for h in "${harnesses[@]}"; do
  work="$build/fuzz-work/$h"
  mkdir -p "$work/corpus"
  case "$h" in
    fuzz_scale_weight)
      seed "$work/corpus" stream 'ST,GS,  12.345kg\r\n'
      seed "$work/corpus" plus '+001.250 kg'
      seed "$work/corpus" minus 'S    -      8.5 g\r\n'
      seed "$work/corpus" comma '1,250\r\n1.234,5'
      seed "$work/corpus" framed '\x02-    1.205 kg\x03\r\n'
      seed "$work/corpus" cut 'ST,GS,  12.345kg\r\nST,GS,-  12.3'
      seed "$work/corpus" huge '99999999999999999999.5 kg'
      ;;
    fuzz_scale_cmd)
      seed "$work/corpus" plain 'P'
      seed "$work/corpus" escapes 'W\\r\\n\\t\\x05\\xZZ\\q\\\\'
      seed "$work/corpus" tail 'a\\x4'
      seed "$work/corpus" format '7E2'
      ;;
    fuzz_update_feed)
      seed "$work/corpus" feed '{"version":"1.2.0","notes":"Yenilikler","platforms":{"linux-x86_64":{"url":"https://guncelleme.example/r.zip","signature":"MEUCIQ=="}}}'
      seed "$work/corpus" list '[1,2]'
      seed "$work/corpus" http '{"version":1,"platforms":{"linux-x86_64":{"url":"http://x/y.zip","signature":7}}}'
      ;;
    fuzz_version)
      seed "$work/corpus" pair '1.10.2\0001.9.99'
      seed "$work/corpus" odd '1..2.x\000-1.99999999999999999999'
      ;;
    fuzz_discovery)
      seed "$work/corpus" v4 '\000\300\250\001\024............BORVEK-RARE?\n'
      seed "$work/corpus" v6 '\001\376\200\000\000\000\000\000\000\000\000\000\000\000\000\000\001  BORVEK-RARE?  '
      ;;
    fuzz_bridge)
      seed "$work/corpus" scale 'http://127.0.0.1:8090/public/pos/index.php\n{"cmd":"scale_open","args":{"port":"/dev/ttyUSB0","baud":9600.5,"command":"W\\r"}}'
      seed "$work/corpus" exit 'http://evil.example:8090/\n{"cmd":"app_exit","args":{"canExit":true}}'
      ;;
    fuzz_defaults)
      seed "$work/corpus" size '[BorvekRare]\npencereBoyutu=1280x800\ngirisOgesiSoruldu=true\n'
      seed "$work/corpus" odd '[BorvekRare]\npencereBoyutu=-5x1e400\n[BorvekRare]\ngirisOgesiSoruldu=1\n'
      ;;
  esac
  echo "== $h: $runs runs"
  "$build/tests/fuzz/$h" -runs="$runs" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus"
done
echo "no finding in $runs runs of each harness (${harnesses[*]})"
