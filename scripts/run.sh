#!/usr/bin/env bash
# Installs what is missing, builds, assembles the bundle and starts the till.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
install_packages
as_till_user run.sh "$@"

src=$(cd "$here/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
cmake -S "$src" --preset bundle -B "$build" >/dev/null
cmake --build "$build"
echo "Paket hazır: $build/BorvekRare.app"
echo "Kasayı durdurmak için bu uçbirimde Ctrl+C'ye basın."
with_session "$build/BorvekRare.app/bin/borvek-rare" "$@"
