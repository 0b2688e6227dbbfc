#!/usr/bin/env bash
# The root side of e2e.package-repo (tests/scripts/package-repo.test.sh), run by the test command
# as root while it holds the package lock: the vendor's signed repository on loopback HTTP with keys
# made here, the till installed from it with apt-get, a newer release installed under the running
# till by the package's own daily upgrade (the command its systemd timer starts), then a wrongly
# signed and an unsigned repository that apt must refuse. The repository also carries a newer
# version of another package of the machine (a throw-away one made here): the pin keeps it out, and
# the machine's apt settings are the same before, during and after. The till user's test drives the
# till; the two sides meet through flag files in SHARED (the till user's folder): kurulu,
# satis-acik, yukseltildi, yeniden-basladi, reddedildi, bitti; "hata" carries this side's failure.
# usage: repo-e2e.sh SOURCE_DIR PACKAGE.deb NEWER.deb SHARED
set -euo pipefail
src=$1 deb=$2 newer=$3 shared=$4
work=$(mktemp -d /tmp/rare-depo-XXXXXX)
chmod 0755 "$work"  # apt's download and signature check run as its own unprivileged user
server='' port=''
export GNUPGHOME=$work/gnupg APT_CONFIG=$work/apt/apt.conf DEBIAN_FRONTEND=noninteractive
other=rare-test-hello  # the throw-away stand-in for a package of the machine
# the machine's own apt, as its administrator and the package's timer see it
machine() { env -u APT_CONFIG "$@"; }

# purge_ours: the packages this test put on the machine go, with the index and downloads the till's
# daily upgrade left in the machine's apt folders (this repository's port only)
purge_ours() {
  # a hold this test put on the till's package would stop the test command's removal of it
  ! dpkg -s borvek-rare >/dev/null 2>&1 || apt-mark unhold borvek-rare >/dev/null
  # the machine's apt must never be left with a source that points at a closed port
  ! dpkg -s borvek-rare-apt-source >/dev/null 2>&1 || machine apt-get purge -y -qq borvek-rare-apt-source >/dev/null
  ! dpkg -s "$other" >/dev/null 2>&1 || dpkg --purge "$other" >/dev/null
  [ -z "$port" ] || rm -f /var/lib/apt/lists/127.0.0.1:"${port}"_* /var/lib/apt/lists/partial/127.0.0.1:"${port}"_*
  rm -f /var/cache/apt/archives/"$other"_*.deb
  local v
  for v in "${published[@]}"; do rm -f /var/cache/apt/archives/borvek-rare_"$v"_*.deb; done
}
published=()
cleanup() {
  set +e
  purge_ours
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

# other_deb VERSION: the throw-away package of that version (nothing but a note of its version)
other_deb() {
  local tree=$work/$other-$1
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/$other"
  printf '%s\n' "$1" >"$tree/usr/share/doc/$other/surum"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Borvek Rare test <test@depo.test>\nSection: misc\nPriority: optional\nDescription: throw-away package of the repository test\n only its version in a file\n' \
    "$other" "$1" >"$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$work/${other}_$1_all.deb" >/dev/null
  echo "$work/${other}_$1_all.deb"
}
# the machine has version 1.0 from a file of its own, not from the vendor; the vendor's
# repository will carry 2.0
! dpkg -s "$other" >/dev/null 2>&1 || dpkg --purge "$other" >/dev/null
dpkg -i "$(other_deb 1.0)" >/dev/null || fail "$other 1.0 kurulamadı"
other_new=$(other_deb 2.0)
# the machine's apt settings before the vendor's package: nothing of them may change
machine apt-config dump >"$work/apt-config.once"
# earlier releases of the apt source package carried a file that switched the machine's periodic
# upgrades on: an installation of one (its file here without settings) is upgraded below, and the
# file must go with it
old=$work/eski/tree
mkdir -p "$old/DEBIAN" "$old/etc/apt/apt.conf.d"
printf '// the earlier release file\n' >"$old/etc/apt/apt.conf.d/52borvek-rare-unattended"
printf '/etc/apt/apt.conf.d/52borvek-rare-unattended\n' >"$old/DEBIAN/conffiles"
printf 'Package: borvek-rare-apt-source\nVersion: 0.9\nArchitecture: all\nMaintainer: Borvek Rare test <test@depo.test>\nDescription: earlier release\n with the old file\n' \
  >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$work/eski.deb" >/dev/null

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
source=$(bash "$src/packaging/apt-source-deb.sh" "$work/paket" "$(ver "$deb")" "$uri" bookworm "$work/depo.gpg")
lintian --tag-display-limit 0 "$source" 2>/dev/null | grep -E '^[EW]: ' >"$work/lintian.txt" || true
[ ! -s "$work/lintian.txt" ] || fail "lintian depo paketini kabul etmiyor: $(cat "$work/lintian.txt")"

# publish REPO KEY PACKAGE...: a repository of these packages signed by KEY, served at $uri
publish() {
  local repo=$work/$1 key=$2
  shift 2
  bash "$src/scripts/repo.sh" "$repo" "$key" "$@" >/dev/null || fail "depo yapılamadı"
  local d
  for d in "$@"; do published+=("$(ver "$d")"); done
  ln -sfn "$repo" "$work/www/depo.yeni" && mv -T "$work/www/depo.yeni" "$work/www/depo"
}

# apt limited to this repository for the installation: the apt source is the installed package's
# own file (before the first installation, a copy of it from the package); the index files of this
# test are its own. The machine's pins apply (the package's, once installed).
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
dpkg -i "$work/eski.deb" >/dev/null || fail "depo paketinin eski sürümü kurulamadı"
apt-get install -y -qq --no-install-recommends borvek-rare borvek-rare-apt-source >"$work/install.txt" 2>&1 ||
  fail "apt-get install: $(cat "$work/install.txt")"
[ "$(installed)" = "$(ver "$deb")" ] || fail "depodan kurulan sürüm $(installed)"
[ "$(dpkg-query -W -f='${Version}' borvek-rare-apt-source)" = "$(ver "$source")" ] || fail "depo paketi yükseltilmedi"
[ ! -e /etc/apt/apt.conf.d/52borvek-rare-unattended ] && [ ! -e /etc/apt/apt.conf.d/52borvek-rare-unattended.dpkg-bak ] ||
  fail "eski sürümün kendiliğinden güncelleme dosyası kaldı: $(ls /etc/apt/apt.conf.d/52borvek-rare-unattended*)"
# the machine's periodic upgrades and unattended-upgrades are exactly as before (no APT::Periodic,
# no Unattended-Upgrade origin of the package's)
machine apt-config dump >"$work/apt-config.kurulu"
diff -u "$work/apt-config.once" "$work/apt-config.kurulu" >"$work/apt-config.fark" ||
  fail "depo paketi apt ayarlarını değiştirdi: $(cat "$work/apt-config.fark")"
grep -E '^(APT::Periodic|Unattended-Upgrade::Origins-Pattern)' "$work/apt-config.kurulu" | grep -F 'Borvek' &&
  fail "apt ayarlarında paketin kendiliğinden güncellemesi var"
# its own timer instead, enabled by the installation, whose units systemd accepts
unit=/lib/systemd/system/borvek-rare-guncelle.service
[ -L /etc/systemd/system/timers.target.wants/borvek-rare-guncelle.timer ] || fail "günlük güncelleme zamanlayıcısı açılmadı"
systemd-analyze verify --man=no /lib/systemd/system/borvek-rare-guncelle.timer "$unit" >"$work/verify.txt" 2>&1 ||
  fail "systemd birimleri: $(cat "$work/verify.txt")"
run=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "$run" ] || fail "zamanlayıcının komutu yok: $run"
# the_timers_run: the daily upgrade as systemd starts it (as root, with systemd's bare environment
# and the machine's own apt settings); its output in daily.txt
the_timers_run() { env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$run" >"$work/daily.txt" 2>&1; }
# from now on the package's own source and key
ln -sfn /etc/apt/sources.list.d/borvek-rare.sources "$work/apt/sources.list.d/borvek-rare.sources"
apt-get update -qq >"$work/update.txt" 2>&1 || fail "kurulu apt kaynağıyla depo okunamadı: $(cat "$work/update.txt")"
# the pin is written from the installed source, not shipped beside it
grep -qxF 'Pin: origin "127.0.0.1"' /etc/apt/preferences.d/borvek-rare || fail "apt önceliği kaynaktan yazılmadı"
dpkg-query -W -f='${Conffiles}\n' borvek-rare-apt-source | grep -qF /etc/apt/preferences.d/ &&
  fail "apt önceliği hâlâ ayrı bir ayar dosyası"
echo "depodan kuruldu: borvek-rare $(installed) ($uri); apt ayarları aynı, zamanlayıcı açık"
flag kurulu "$(installed)"

# the till user's till runs with a sale open: the next release appears and installs itself
await satis-acik 1800
publish depo2 depo@depo.test "$newer" "$source" "$other_new"
# the lists of the machine's other sources are not the daily upgrade's to read or clean
lists() { find /var/lib/apt/lists -maxdepth 1 -type f ! -name "127.0.0.1:${port}_*" ! -name lock -printf '%P %s %T@\n' | sort; }
lists >"$work/lists.once"
# a package the administrator holds stays where it is
apt-mark hold borvek-rare >/dev/null
the_timers_run || fail "günlük güncelleme (tutulan paket): $(tail -20 "$work/daily.txt")"
[ "$(installed)" = "$(ver "$deb")" ] || fail "günlük güncelleme tutulan paketi $(installed) yaptı"
grep -qF 'borvek-rare elle tutuluyor (apt-mark hold); güncellenmedi' "$work/daily.txt" ||
  fail "günlük güncelleme tutulan paketi söylemedi: $(tail -20 "$work/daily.txt")"
apt-mark unhold borvek-rare >/dev/null
the_timers_run || fail "günlük güncelleme: $(tail -20 "$work/daily.txt")"
[ "$(installed)" = "$(ver "$newer")" ] || fail "günlük güncelleme yeni sürümü kurmadı ($(installed)): $(tail -20 "$work/daily.txt")"
lists | diff -u "$work/lists.once" - >"$work/lists.fark" || fail "günlük güncelleme başka depoların listelerine dokundu: $(cat "$work/lists.fark")"
# (dpkg keeps the earlier release's file in its list as obsolete until the purge and calls it missing)
verify=$(dpkg --verify borvek-rare borvek-rare-apt-source 2>&1 | grep -vxE 'missing +c /etc/apt/apt\.conf\.d/52borvek-rare-unattended') || true
[ -z "$verify" ] || fail "yükseltmeden sonra dpkg --verify: $verify"
# the other package stays at the machine's 1.0: the vendor's 2.0 is pinned out, for the daily
# upgrade and for the administrator's own "apt upgrade" alike; without the pin apt would take it
[ "$(dpkg-query -W -f='${Version}' "$other")" = 1.0 ] || fail "$other $(dpkg-query -W -f='${Version}' "$other") oldu"
machine apt-cache policy "$other" >"$work/policy.txt"
grep -qE '^ +Candidate: 1\.0$' "$work/policy.txt" && grep -qE '^ +2\.0 -1$' "$work/policy.txt" &&
  grep -qE "^ +-1 http://127\.0\.0\.1:${port}/depo " "$work/policy.txt" || fail "apt-cache policy $other: $(cat "$work/policy.txt")"
# (the administrator's upgrade simulated with apt limited to this repository, the machine's pins)
apt-get update -qq >"$work/update.txt" 2>&1 || fail "apt yeni depoyu okuyamadı: $(cat "$work/update.txt")"
apt-get -s upgrade >"$work/upgrade.txt" 2>&1 || fail "apt-get -s upgrade: $(tail -5 "$work/upgrade.txt")"
grep -E "^Inst ($other|borvek-rare) " "$work/upgrade.txt" && fail "apt upgrade satıcının deposundan $other kuracaktı"
mkdir -p "$work/pinsiz"
apt-get -s -o Dir::Etc::Preferences="$work/pinsiz/yok" -o Dir::Etc::PreferencesParts="$work/pinsiz" upgrade \
  >"$work/upgrade-pinsiz.txt" 2>&1 || fail "apt-get -s upgrade (pinsiz): $(tail -5 "$work/upgrade-pinsiz.txt")"
grep -qE "^Inst $other \[1\.0\] \(2\.0 " "$work/upgrade-pinsiz.txt" || fail "pinsiz apt da $other 2.0 görmedi: sınama bir şey göstermiyor"
echo "günlük güncelleme kurdu: borvek-rare $(installed); $other 1.0 kaldı, satıcının 2.0'ı -1 ile dışarıda"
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
  # apt keeps its earlier index and says why; the daily upgrade stops there and installs nothing
  the_timers_run && fail "günlük güncelleme $how depoyu kabul etti: $(tail -20 "$work/daily.txt")"
  refused=$(grep -m1 -oE 'NO_PUBKEY [0-9A-F]+|is (no longer |not )signed' "$work/daily.txt") ||
    fail "apt $how depoyu reddetmedi: $(cat "$work/daily.txt")"
  machine apt-cache madison borvek-rare | awk -F' *[|] *' '{ print $2 }' | grep -xF "$(ver "$third")" >/dev/null &&
    fail "apt $how deponun paketini gördü"
  [ "$(installed)" = "$(ver "$newer")" ] || fail "$how depodan $(installed) kuruldu"
  echo "apt $how depoyu reddetti: $refused"
done
flag reddedildi "$(installed)"
await bitti 900

# the package's purge leaves the machine's apt and systemd as they were before it
purge_ours
machine apt-config dump | diff -u "$work/apt-config.once" - >"$work/apt-config.fark" ||
  fail "depo paketi gidince apt ayarları farklı: $(cat "$work/apt-config.fark")"
left=$(find /etc/apt /etc/systemd /var/lib/systemd -name '*borvek-rare*' 2>/dev/null)
[ -z "$left" ] || fail "depo paketinden kalan: $left"
echo "depo paketi gitti; apt ayarları ve systemd ilk hâlinde"
