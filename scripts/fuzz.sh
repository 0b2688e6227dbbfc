#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the scale link (weight extraction and
# request escapes) with clang in a build folder of their own and runs each for
# a fixed number of runs. Exits non-zero on the first finding; the crashing
# input is left in <build>/fuzz-work/<harness>/.
#
#   scripts/fuzz.sh            # 1000000 runs each
#   scripts/fuzz.sh 20000      # a quicker pass
#   RARE_FUZZ_BUILD=/tmp/fz scripts/fuzz.sh
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${RARE_FUZZ_BUILD:-$src/build-fuzz}"
runs="${1:-1000000}"
harnesses=(fuzz_scale_weight fuzz_scale_cmd)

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
      seed "$work/corpus" huge '99999999999999999999.5 kg'
      ;;
    fuzz_scale_cmd)
      seed "$work/corpus" plain 'P'
      seed "$work/corpus" escapes 'W\\r\\n\\t\\x05\\xZZ\\q\\\\'
      seed "$work/corpus" tail 'a\\x4'
      ;;
  esac
  echo "== $h: $runs runs"
  "$build/tests/fuzz/$h" -runs="$runs" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus"
done
echo "no finding in $runs runs of each harness"
