#!/usr/bin/env bash
# The root side of e2e.package-repo (tests/scripts/package-repo.test.sh), run by the test command
# as root while it holds the package lock: the vendor's signed repository on loopback HTTP with keys
# made here, the till installed from it with apt-get, a newer release installed by the real
# unattended-upgrade under the running till, then a wrongly signed and an unsigned repository that
# apt must refuse. The till user's test drives the till; the two sides meet through flag files in
# SHARED (the till user's folder): kurulu, satis-acik, yukseltildi, yeniden-basladi, reddedildi,
# bitti; "hata" carries this side's failure.
# usage: repo-e2e.sh SOURCE_DIR PACKAGE.deb NEWER.deb SHARED
set -euo pipefail
src=$1 deb=$2 newer=$3 shared=$4
work=$(mktemp -d /tmp/rare-depo-XXXXXX)
chmod 0755 "$work"  # apt's download and signature check run as its own unprivileged user
server=
export GNUPGHOME=$work/gnupg APT_CONFIG=$work/apt/apt.conf DEBIAN_FRONTEND=noninteractive

cleanup() {
  set +e
  # the machine's apt must never be left with a source that points at a closed port
  dpkg -s borvek-rare-apt-source >/dev/null 2>&1 && env -u APT_CONFIG apt-get purge -y -qq borvek-rare-apt-source >/dev/null
  [ -n "$server" ] && kill "$server"
  gpgconf --kill gpg-agent 2>/dev/null  # the signing key's agent, in this test's GNUPGHOME
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "BAŞARISIZ (depo): $*" >&2
  printf '%s\n' "$*" >"$shared/hata"
  exit 1
}
# await FLAG SECONDS: the till user's side got that far (or gave up: bitti).
await() {
  local end=$((SECONDS + $2))
  until [ -e "$shared/$1" ]; do
    [ ! -e "$shared/bitti" ] || exit 0
    [ $SECONDS -lt $end ] || fail "kasa tarafı gelmedi: $1"
    sleep 1
  done
}
flag() { printf '%s\n' "${2:-}" >"$shared/$1.yeni" && mv -f "$shared/$1.yeni" "$shared/$1"; }
installed() { dpkg-query -W -f='${Version}' borvek-rare 2>/dev/null || true; }
ver() { dpkg-deb -f "$1" Version; }

# the signing keys: the repository's own, and another one apt does not know
mkdir -m 0700 "$GNUPGHOME"
for who in depo baska; do
  gpg --batch --quiet --passphrase '' --quick-gen-key "Borvek Rare $who <$who@depo.test>" ed25519 sign never
done
gpg --batch --export depo@depo.test >"$work/depo.gpg"

# the repository served on loopback from whatever "www" points at
mkdir -p "$work/www"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/http.txt" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$work/http.txt")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "HTTP sunucusu açılmadı"
uri=http://127.0.0.1:$port/depo
# the apt source package a build with this repository's settings makes
source=$(bash "$src/packaging/apt-source-deb.sh" "$work/paket" "$(ver "$deb")" "$uri" bookworm Zenarteks "$work/depo.gpg")
lintian --tag-display-limit 0 "$source" 2>/dev/null | grep -E '^[EW]: ' >"$work/lintian.txt" || true
[ ! -s "$work/lintian.txt" ] || fail "lintian depo paketini kabul etmiyor: $(cat "$work/lintian.txt")"

# publish REPO KEY PACKAGE...: a repository of these packages signed by KEY, served at $uri
publish() {
  local repo=$work/$1 key=$2
  shift 2
  bash "$src/scripts/repo.sh" "$repo" "$key" "$@" >/dev/null || fail "depo yapılamadı"
  ln -sfn "$repo" "$work/www/depo.yeni" && mv -T "$work/www/depo.yeni" "$work/www/depo"
}

# apt as the shop's machine has it, limited to this repository: the apt source and the unattended
# upgrade settings are the installed package's own files (before the first installation, copies of
# them from the package); the index files of this test are its own.
mkdir -p "$work/apt/sources.list.d" "$work/apt/apt.conf.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
: >"$work/apt/sources.list"
cat >"$APT_CONFIG" <<CONF
Dir::Etc::SourceList "$work/apt/sources.list";
Dir::Etc::SourceParts "$work/apt/sources.list.d";
Dir::Etc::Parts "$work/apt/apt.conf.d";
Dir::State::Lists "$work/apt/lists";
Dir::Cache "$work/apt/cache";
Acquire::Languages "none";
CONF
dpkg-deb --fsys-tarfile "$source" | tar -xO ./etc/apt/sources.list.d/borvek-rare.sources \
  >"$work/apt/sources.list.d/borvek-rare.sources"
mkdir -p "$work/keyring"
dpkg-deb --fsys-tarfile "$source" | tar -x -C "$work/keyring" ./usr/share/keyrings
sed -i "s|^Signed-By: |Signed-By: $work/keyring|" "$work/apt/sources.list.d/borvek-rare.sources"

publish depo1 depo@depo.test "$deb" "$source"
apt-get update -qq >"$work/update.txt" 2>&1 || fail "apt depoyu okuyamadı: $(cat "$work/update.txt")"
# the release the till user's earlier tests installed goes; its users' data folders stay
dpkg -s borvek-rare >/dev/null 2>&1 && apt-get remove -y -qq borvek-rare >/dev/null
apt-get install -y -qq --no-install-recommends borvek-rare borvek-rare-apt-source >"$work/install.txt" 2>&1 ||
  fail "apt-get install: $(cat "$work/install.txt")"
[ "$(installed)" = "$(ver "$deb")" ] || fail "depodan kurulan sürüm $(installed)"
# from now on the package's own source, key and unattended-upgrades origin
ln -sfn /etc/apt/sources.list.d/borvek-rare.sources "$work/apt/sources.list.d/borvek-rare.sources"
ln -sfn /etc/apt/apt.conf.d/52borvek-rare-unattended "$work/apt/apt.conf.d/52borvek-rare-unattended"
apt-get update -qq >"$work/update.txt" 2>&1 || fail "kurulu apt kaynağıyla depo okunamadı: $(cat "$work/update.txt")"
echo "depodan kuruldu: borvek-rare $(installed) ($uri)"
flag kurulu "$(installed)"

# the till user's till runs with a sale open: the next release appears and installs itself
await satis-acik 1800
publish depo2 depo@depo.test "$newer" "$source"
apt-get update -qq >"$work/update.txt" 2>&1 || fail "apt yeni depoyu okuyamadı: $(cat "$work/update.txt")"
unattended-upgrade -v >"$work/uu.txt" 2>&1 || fail "unattended-upgrade: $(tail -20 "$work/uu.txt")"
[ "$(installed)" = "$(ver "$newer")" ] || fail "unattended-upgrade yeni sürümü kurmadı ($(installed)): $(tail -20 "$work/uu.txt")"
verify=$(dpkg --verify borvek-rare borvek-rare-apt-source 2>&1) || true
[ -z "$verify" ] || fail "yükseltmeden sonra dpkg --verify: $verify"
echo "unattended-upgrade kurdu: borvek-rare $(installed)"
flag yukseltildi "$(installed)"

# a release signed with a key apt does not know, then one without signature: both refused
await yeniden-basladi 900
third=$(bash "$src/tests/tools/newer-deb.sh" "$src" "$newer" "$work/ucuncu")
for how in baska imzasiz; do
  case $how in
    baska) publish "depo-$how" baska@depo.test "$third" "$source" ;;
    imzasiz)
      publish "depo-$how" depo@depo.test "$third" "$source"
      rm -f "$work/depo-$how"/dists/bookworm/{InRelease,Release.gpg}
      ;;
  esac
  # apt keeps its earlier index (an unknown key is a warning, a missing signature an error) and says why
  apt-get update -qq >"$work/update.txt" 2>&1 || true
  refused=$(grep -m1 -oE 'NO_PUBKEY [0-9A-F]+|is (no longer |not )signed' "$work/update.txt") ||
    fail "apt $how depoyu reddetmedi: $(cat "$work/update.txt")"
  apt-cache madison borvek-rare | awk -F' *[|] *' '{ print $2 }' | grep -xF "$(ver "$third")" >/dev/null &&
    fail "apt $how deponun paketini gördü"
  unattended-upgrade -v >"$work/uu.txt" 2>&1 || true
  [ "$(installed)" = "$(ver "$newer")" ] || fail "$how depodan $(installed) kuruldu"
  echo "apt $how depoyu reddetti: $refused"
done
flag reddedildi "$(installed)"
await bitti 900
