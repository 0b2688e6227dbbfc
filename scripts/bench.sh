#!/usr/bin/env bash
# Runs benchmarks: bash scripts/bench.sh [NAME...]   (no name: every bench/NAME.sh; their helpers
# are in bench/lib/)
# Each prints its figures and ratios. Like the till itself, benchmarks run as the unprivileged user.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
install_packages
as_till_user bench.sh "$@"

src=$(cd "$here/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
cmake -S "$src" --preset bundle-test -B "$build" >/dev/null
cmake --build "$build" >/dev/null

names=("$@")
for n in "${names[@]}"; do
  [ -f "$src/bench/$n.sh" ] || { echo "böyle bir ölçüm yok: $n (bench/*.sh)" >&2; exit 2; }
done
if [ ${#names[@]} -eq 0 ]; then
  for f in "$src"/bench/*.sh; do names+=("$(basename "$f" .sh)"); done
fi
export RARE_SOURCE_DIR=$src RARE_BUILD_DIR=$build RARE_BUNDLE=$build/BorvekRare.app
for n in "${names[@]}"; do
  echo "== $n =="
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS bash -c '. "$1"/lib.sh; shift; private_session "$@"' - "$here" \
    bash "$src/bench/$n.sh"
done
