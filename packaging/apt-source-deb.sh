#!/usr/bin/env bash
# Makes borvek-rare-apt-source, the small package that points a shop's machine at the vendor's
# signed repository: the apt source (deb822), the repository's public key as the keyring the source
# names, the pin that lets the repository supply the till's own packages only (written from the
# installed source by borvek-rare-pin at the installation and at every daily upgrade, so an edited
# source never leaves the repository unpinned), and the till's own daily
# upgrade (a systemd timer and its service) that upgrades those packages and nothing else. The
# machine's periodic upgrades (APT::Periodic, unattended-upgrades) stay as the administrator set them.
# Debian keeps installation sources out of ordinary packages: only a package named "-apt-source" may
# carry them.
# usage: apt-source-deb.sh OUT_DIR VERSION URI SUITE KEY_FILE   (prints the package's path)
#   KEY_FILE: the repository's OpenPGP public key, binary or ASCII-armoured
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
parts=$here/apt-source
out=$1 version=$2 uri=$3 suite=$4 key=$5
[ -s "$key" ] || { echo "depo anahtarı yok: $key" >&2; exit 1; }
# the pin names the repository by its host (apt's "origin" of a source: the address's host, without
# user, port or path), which the repository's own signed files cannot change
host=$(printf '%s' "$uri" | sed -nE 's|^https?://([^/@]*@)?([^/:]+)(:[0-9]+)?(/.*)?$|\2|p')
[ -n "$host" ] || { echo "depo adresi http(s)://makine/... biçiminde değil: $uri" >&2; exit 1; }
name=borvek-rare-apt-source
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/DEBIAN" "$tree/etc/apt/sources.list.d" "$tree/usr/share/keyrings" \
  "$tree/lib/systemd/system" "$tree/usr/lib/$name" "$tree/usr/share/doc/$name"

# apt reads an armoured key only from a file ending in .asc
keyring=/usr/share/keyrings/borvek-rare-archive-keyring.gpg
if head -c 40 "$key" | grep -q -- '-----BEGIN PGP'; then keyring=${keyring%.gpg}.asc; fi
install -m 0644 "$key" "$tree$keyring"

sed -e "s|@URI@|$uri|" -e "s|@SUITE@|$suite|" -e "s|@KEYRING@|$keyring|" \
  "$parts/borvek-rare.sources.in" >"$tree/etc/apt/sources.list.d/borvek-rare.sources"
chmod 0644 "$tree/etc/apt/sources.list.d/borvek-rare.sources"
install -m 0644 "$parts/borvek-rare-guncelle.timer" "$parts/borvek-rare-guncelle.service" "$tree/lib/systemd/system/"
install -m 0755 "$parts/borvek-rare-guncelle" "$parts/borvek-rare-pin" "$tree/usr/lib/$name/"
install -m 0755 "$parts/postinst" "$parts/prerm" "$parts/postrm" "$tree/DEBIAN/"

install -m 0644 "$here/copyright" "$tree/usr/share/doc/$name/copyright"
cat >"$work/changelog" <<CHANGES
$name ($version) $suite; urgency=medium

  * The vendor's repository of version $version.
  * Upgrades the till's own packages with a daily timer of its own and
    pins the repository to them, the pin written from the installed
    source at every upgrade; the machine's periodic upgrades are left
    as the administrator set them.

 -- Zenarteks <destek@borvek.com.tr>  $(LC_ALL=C date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" '+%a, %d %b %Y %H:%M:%S +0000')
CHANGES
gzip -9nc "$work/changelog" >"$tree/usr/share/doc/$name/changelog.gz"
chmod 0644 "$tree/usr/share/doc/$name/changelog.gz"

printf '%s\n' /etc/apt/sources.list.d/borvek-rare.sources >"$tree/DEBIAN/conffiles"
size=$(du -k -s --apparent-size "$tree" --exclude=DEBIAN | cut -f1)
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: Zenarteks <destek@borvek.com.tr>
Installed-Size: $size
Depends: apt (>= 2.2)
Section: misc
Priority: optional
Description: Borvek Rare satış kasasının paket deposu
 Bilgisayarı Zenarteks'in imzalı paket deposuna bağlar: apt kaynağı,
 deponun imza anahtarı ve deponun yalnızca kasanın kendi paketlerini
 verebilmesini sağlayan apt önceliği. Günlük bir zamanlayıcı
 (borvek-rare-guncelle.timer) yalnızca kasanın paketlerini günceller;
 bilgisayarın kendi kendiliğinden güncelleme ayarları değişmez.
CONTROL
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
  >"$tree/DEBIAN/md5sums"
mkdir -p "$out"
deb=$out/${name}_${version}_all.deb
dpkg-deb --root-owner-group -Zxz -b "$tree" "$deb" >/dev/null
echo "$deb"
