# Shared by run.sh and test.sh: packages, the till's unprivileged user, a desktop session.
# shellcheck shell=bash

RARE_USER=${RARE_USER:-rare}

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev git
  libgtest-dev googletest libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libpq-dev
  libayatana-appindicator3-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  php8.2-cli php8.2-pgsql php8.2-curl postgresql-15 nodejs
  xvfb xauth xdotool openbox x11-utils x11-xserver-utils imagemagick webp tigervnc-standalone-server libglib2.0-bin
  socat gnome-keyring libsecret-tools libgtk-3-bin appstream dbus dbus-x11 at-spi2-core
  unzip libarchive-tools procps iproute2 ca-certificates openssl curl bc python3 python3-gi gir1.2-webkit2-4.1 gir1.2-atspi-2.0
  lintian desktop-file-utils gnome-session-bin
  reprepro gnupg apt-utils systemd faketime
  cups cups-daemon cups-client cups-filters libcups2-dev poppler-utils
)

# Installs whatever Debian package is missing.
install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    # a package whose triggers are still to run (while another package is being installed) is there
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE 'install ok (installed|triggers-pending|triggers-awaited)' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Eksik paketler kuruluyor: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the build folder of the libFuzzer harnesses (tests/fuzz/): clang with libFuzzer, ASan and
# UBSan, without the window side (the preset "fuzz" of CMakePresets.json). fuzz.sh fuzzes with it;
# the test command builds every harness in it and runs each briefly.
# usage: configure_fuzz_build SOURCE BUILD
configure_fuzz_build() {
  cmake -S "$1" --preset fuzz -B "$2" >/dev/null
}

# A till never runs as root: as root, create the till's user and continue as that user on a copy
# of the sources in its home.
# usage: as_till_user SCRIPT ARGS...   (returns only when not root)
as_till_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  local status=0
  run_as_till_user "$@" || status=$?
  exit $status
}

# The till user's copy of this source tree (created or refreshed by run_as_till_user).
till_user_tree() {
  local home src
  home=$(getent passwd "$RARE_USER" | cut -d: -f6)
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # one copy per source tree, so that several trees can be built and tested side by side
  echo "$home/borvek/$(printf '%s' "$src" | sha1sum | cut -c1-10)"
}

# As root: runs scripts/SCRIPT ARGS... as the till's user on its copy of the tree; returns its status.
run_as_till_user() {
  id "$RARE_USER" >/dev/null 2>&1 || useradd -m -s /bin/bash "$RARE_USER"
  local home src work
  home=$(getent passwd "$RARE_USER" | cut -d: -f6)
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  work=$(till_user_tree)
  mkdir -p "$work/src"
  # mirror the work tree (without build folders and git data): what an earlier copy had and the
  # tree no longer has goes, its build folders stay, and only a file whose content changed is
  # written, with the time of the copy, so the build sees every change (even one made while an
  # earlier build of the copy ran) and rebuilds nothing else
  rm -rf "$work/incoming" && mkdir -p "$work/incoming"
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/incoming" -xf -
  python3 - "$work/incoming" "$work/src" <<'PY'
import filecmp, os, shutil, sys
new, old = sys.argv[1], sys.argv[2]
for d, dirs, files in os.walk(old, topdown=True):
    rel = os.path.relpath(d, old)
    if rel == ".":
        dirs[:] = [x for x in dirs if not x.startswith("build")]
        files = [x for x in files if not x.startswith("build")]
    for x in list(dirs):
        if not os.path.isdir(os.path.join(new, rel, x)) or os.path.islink(os.path.join(new, rel, x)):
            p = os.path.join(d, x)
            os.unlink(p) if os.path.islink(p) else shutil.rmtree(p)
            dirs.remove(x)
    for x in files:
        n = os.path.join(new, rel, x)
        if not (os.path.islink(n) or os.path.isfile(n)):
            os.unlink(os.path.join(d, x))
for d, dirs, files in os.walk(new):
    rel = os.path.relpath(d, new)
    os.makedirs(os.path.join(old, rel), exist_ok=True)
    for x in dirs + files:
        a, b = os.path.join(d, x), os.path.join(old, rel, x)
        if os.path.islink(a):
            if not (os.path.islink(b) and os.readlink(b) == os.readlink(a)):
                if os.path.lexists(b):
                    shutil.rmtree(b) if os.path.isdir(b) and not os.path.islink(b) else os.unlink(b)
                os.symlink(os.readlink(a), b)
        elif os.path.isfile(a):
            if os.path.islink(b) or not os.path.isfile(b) or not filecmp.cmp(a, b, shallow=False):
                if os.path.lexists(b):
                    shutil.rmtree(b) if os.path.isdir(b) and not os.path.islink(b) else os.unlink(b)
                shutil.copyfile(a, b)
            os.chmod(b, os.stat(a).st_mode & 0o7777)
PY
  rm -rf "$work/incoming"
  chown -R "$RARE_USER:" "$home/borvek"
  # end-to-end tests of every tree on this machine take turns on this lock (fixed ports)
  touch /tmp/rare-e2e.lock && chmod 666 /tmp/rare-e2e.lock
  local script=$1 pwfile=
  shift
  # a keyring password chosen by the user reaches the till user through a file of its own, never
  # on a command line
  if [ -n "${RARE_KEYRING_PASSWORD:-}" ]; then
    pwfile=$work/keyring-password
    (umask 077 && printf '%s' "$RARE_KEYRING_PASSWORD" >"$pwfile")
    chown "$RARE_USER:" "$pwfile"
  fi
  runuser -u "$RARE_USER" -- env -i HOME="$home" USER="$RARE_USER" LOGNAME="$RARE_USER" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    ${DISPLAY:+DISPLAY=$DISPLAY} ${CI:+CI=$CI} ${RARE_PHASE:+RARE_PHASE=$RARE_PHASE} \
    ${RARE_FOREIGN:+RARE_FOREIGN=$RARE_FOREIGN} ${RARE_SMALL_FS:+RARE_SMALL_FS=$RARE_SMALL_FS} \
    ${RARE_REPO_E2E:+RARE_REPO_E2E=$RARE_REPO_E2E} \
    ${pwfile:+RARE_KEYRING_PASSWORD_FILE=$pwfile} \
    bash "$work/src/scripts/$script" "$@"
}

# Runs a command in the user's desktop session when there is one, else in a private session whose
# login keyring is the user's own (kept between runs, so that the till finds the package key it stored
# at its first start).
with_session() {
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    RARE_KEYRINGS=${XDG_DATA_HOME:-$HOME/.local/share} private_session "$@"
  fi
}

# Runs a command inside a private desktop session: its own D-Bus session bus with an unlocked
# Secret Service (gnome-keyring), and, without a display, an Xvfb screen with a window manager.
# The session's login keyring is a throw-away one, or, with RARE_KEYRINGS=FOLDER, the one kept in
# FOLDER/keyrings (made with the password RARE_KEYRING_PASSWORD, "oturum" unless set, when there is
# none yet), so that a till finds the
# package key it stored in an earlier session. The session's servers stay out of the terminal's
# process group: ^C reaches the command alone, which ends in order before the session goes.
private_session() {
  bash -c '
    set -e
    cleanup=() remove=()
    # at the end the session goes before this returns (the keyring daemon ends with the session bus)
    trap '"'"'for p in "${cleanup[@]}"; do kill "$p" 2>/dev/null || true; done
      for p in "${cleanup[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      done
      rm -rf "${remove[@]}"'"'"' EXIT
    # a session bus of our own; the services it starts keep their chatter to themselves
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null 2>/dev/null)
    export DBUS_SESSION_BUS_ADDRESS=$(printf "%s\n" "$out" | sed -n 1p)
    cleanup+=("$(printf "%s\n" "$out" | sed -n 2p)")
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
      export XDG_RUNTIME_DIR=$(mktemp -d /tmp/rare-run-XXXXXX)
      remove+=("$XDG_RUNTIME_DIR")
    fi
    chmod 700 "$XDG_RUNTIME_DIR"
    # the login keyring of this session, unlocked, as its Secret Service
    keyrings=${RARE_KEYRINGS:-}
    if [ -z "$keyrings" ]; then
      keyrings=$(mktemp -d /tmp/rare-keyring-XXXXXX)
      remove+=("$keyrings")
    fi
    mkdir -p "$keyrings/keyrings" && chmod 700 "$keyrings/keyrings"
    if [ -n "${RARE_KEYRING_PASSWORD_FILE:-}" ]; then
      RARE_KEYRING_PASSWORD=$(cat "$RARE_KEYRING_PASSWORD_FILE") && rm -f "$RARE_KEYRING_PASSWORD_FILE"
    fi
    eval "$(printf "%s" "${RARE_KEYRING_PASSWORD:-oturum}" | XDG_DATA_HOME=$keyrings gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null
    export GNOME_KEYRING_CONTROL
    unset RARE_KEYRINGS RARE_KEYRING_PASSWORD RARE_KEYRING_PASSWORD_FILE
    if [ -z "${DISPLAY:-}" ]; then
      n=$((90 + RANDOM % 100))
      while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
      setsid Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      cleanup+=($!)
      export DISPLAY=:$n
      for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
      setsid openbox >/dev/null 2>&1 &
      cleanup+=($!)
    fi
    "$@"
  ' session "$@"
}
