#!/usr/bin/env bash
# Builds the libFuzzer harnesses of every parser that outside input reaches
# (the scale link's weight extraction and request escapes, the update feed, the
# version comparison, the discovery responder's decision, the bridge messages
# and the user settings) with clang in a build folder of their own and runs
# each for a fixed number of runs, starting from its seeds in tests/fuzz/seeds/NAME/
# (keep the input of every finding there once it is mended). Exits non-zero on the
# first finding; the crashing input is left in <build>/fuzz-work/<harness>/.
#
#   scripts/fuzz.sh            # 1000000 runs each
#   scripts/fuzz.sh 20000      # a quicker pass
#   scripts/fuzz.sh 1000000 fuzz_version fuzz_bridge   # only these harnesses
#   RARE_FUZZ_BUILD=/tmp/fz scripts/fuzz.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
install_packages

src=$(cd "$here/.." && pwd)
build="${RARE_FUZZ_BUILD:-$src/build-fuzz}"
runs="${1:-1000000}"
harnesses=()
for f in "$src"/tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
[ $# -gt 1 ] && harnesses=("${@:2}")

configure_fuzz_build "$src" "$build"
cmake --build "$build" --target "${harnesses[@]}"

for h in "${harnesses[@]}"; do
  # what the run finds goes to the corpus in the build folder, the seeds stay as they are
  work="$build/fuzz-work/$h"
  mkdir -p "$work/corpus"
  echo "== $h: $runs runs"
  "$build/tests/fuzz/$h" -runs="$runs" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$src/tests/fuzz/seeds/$h"
done
echo "no finding in $runs runs of each harness (${harnesses[*]})"
