#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests under ASan+UBSan, a short
# run of every libFuzzer harness, and the whole suite (unit and end-to-end) against the built bundle
# and the installed Debian package.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
install_packages

if [ "$(id -u)" -eq 0 ]; then
  # build (and package) as the till's user, install the package as a shop would, then test as
  # that user; finally remove the package: the user's data must stay.
  RARE_PHASE=build run_as_till_user test.sh
  work=$(till_user_tree)
  deb=$(ls "$work"/src/build/borvek-rare_*.deb | head -1)
  # the installed package, its test marker and the user's data folder are the machine's: test runs of
  # other source trees wait here until this one has removed its package again (only this shell holds
  # the lock: nothing it starts gets descriptor 8, so no process left running can keep it)
  exec 8>>/tmp/rare-package.lock
  flock 8
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null 8>&-
  # another account of the machine (nobody) whose listeners the tests ask for: a till must not
  # trust a port that account holds
  foreign=/tmp/rare-yabanci-$(printf '%s' "$work" | sha1sum | cut -c1-8).sock
  python3 "$here/../tests/tools/foreign-port.py" "$foreign" nobody 8>&- &
  foreign_pid=$!
  # a small file system of the till user's own for the disk-full test (the user cannot mount one)
  small=/tmp/rare-kucuk-$(printf '%s' "$work" | sha1sum | cut -c1-8)
  mkdir -p "$small"
  mountpoint -q "$small" ||
    mount -t tmpfs -o "size=768m,mode=0700,uid=$(id -u "$RARE_USER"),gid=$(id -g "$RARE_USER")" tmpfs "$small" ||
    small=
  trap 'kill $foreign_pid 2>/dev/null || true; rm -f "$foreign"; [ -z "$small" ] || umount "$small" || true' EXIT
  status=0
  RARE_FOREIGN=$foreign RARE_SMALL_FS=$small RARE_PHASE=test run_as_till_user test.sh "$@" 8>&- || status=$?
  kept=$(getent passwd "$RARE_USER" | cut -d: -f6)/.local/share/BorvekRare-paket
  newer=$(ls "$work"/src/build/yeni/borvek-rare_*.deb 2>/dev/null | head -1) || true
  if [ -e "$kept/paket-testi" ] && [ -n "$newer" ]; then
    # the next release over this one, with the user's data and sale in place
    echo "== Yeni sürüm paketi eskisinin üzerine =="
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$newer" >/dev/null 8>&-
    RARE_PHASE=test run_as_till_user test.sh -R '^e2e\.package-upgrade$' 8>&- || status=$?
  fi
  if [ -n "$newer" ]; then
    # the vendor's signed repository on loopback: the package installed from it with apt-get, its
    # next release installed by the package's own daily upgrade under a till with a sale open (the
    # root side in tests/tools/repo-e2e.sh; the two sides meet through files in a folder of the till
    # user)
    echo "== İmzalı depodan kurulum ve kendiliğinden yükseltme =="
    shared=$(mktemp -d /tmp/rare-depo-ortak-XXXXXX)
    chown "$RARE_USER:" "$shared"
    bash "$here/../tests/tools/repo-e2e.sh" "$here/.." "$deb" "$newer" "$shared" 8>&- &
    repo_pid=$!
    RARE_REPO_E2E=$shared RARE_PHASE=test run_as_till_user test.sh -R '^e2e\.package-repo$' 8>&- || status=$?
    touch "$shared/bitti"
    wait "$repo_pid" || status=1
    rm -rf "$shared"
  fi
  if dpkg -s borvek-rare >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq borvek-rare >/dev/null 8>&-
  fi
  if [ -e "$kept/paket-testi" ]; then
    rm -f "$kept/paket-testi"
    if [ -d "$kept/BorvekRare/app" ] && [ -s "$kept/BorvekRare/error.log" ]; then
      echo "paket kaldırıldı; kullanıcının veri klasörü yerinde: $kept/BorvekRare"
    else
      echo "BAŞARISIZ: paket kaldırılınca kullanıcının veri klasörü gitti" >&2
      status=1
    fi
  fi
  exit $status
fi

src=$(cd "$here/.." && pwd)
build=${RARE_BUILD_DIR:-$src/build}
asan=${RARE_ASAN_DIR:-$src/build-asan}
fuzz=${RARE_FUZZ_BUILD:-$src/build-fuzz}
jobs=$(nproc)

if [ "${RARE_PHASE:-build}" = build ]; then
  # every libFuzzer harness, built as fuzz.sh builds it, so that a change that breaks one stops the
  # test command (first: a rename the harnesses missed shows before the bundle and the ASan build)
  configure_fuzz_build "$src" "$fuzz"
  cmake --build "$fuzz" -j "$jobs" --target fuzz_harnesses
  # tests talk to loopback only: the update feed of the tested bundle is a closed local port (the
  # build trees are the presets of CMakePresets.json)
  cmake -S "$src" --preset bundle-test -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && cpack >/dev/null)
  # the next release of that package, for the upgrade test
  bash "$src/tests/tools/newer-deb.sh" "$src" "$(ls "$build"/borvek-rare_*.deb | head -1)" "$build/yeni" >/dev/null
  cmake -S "$src" --preset asan -B "$asan" >/dev/null
  cmake --build "$asan" -j "$jobs"
  [ -z "${RARE_PHASE:-}" ] || exit 0
fi

session() { env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS bash -c '. "$1"/lib.sh; shift; private_session "$@"' - "$here" "$@"; }
status=0
echo "== Birim testleri (ASan + UBSan) =="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  session ctest --test-dir "$asan" -j "$jobs" --output-on-failure "$@" || status=1
echo "== Fuzz programları (kısa çalıştırma) =="
ctest --test-dir "$fuzz" -L '^fuzz$' -j "$jobs" --output-on-failure "$@" || status=1
echo "== Bütün testler =="
session ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=1
exit $status
