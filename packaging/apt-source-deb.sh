#!/usr/bin/env bash
# Makes borvek-rare-apt-source, the small package that points a shop's machine at the vendor's
# signed repository: the apt source (deb822), the repository's public key as the keyring the source
# names, and the unattended upgrades of the till's own origin. Debian keeps installation sources
# out of ordinary packages: only a package named "-apt-source" may carry them.
# usage: apt-source-deb.sh OUT_DIR VERSION URI SUITE ORIGIN KEY_FILE   (prints the package's path)
#   KEY_FILE: the repository's OpenPGP public key, binary or ASCII-armoured
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 version=$2 uri=$3 suite=$4 origin=$5 key=$6
[ -s "$key" ] || { echo "depo anahtarı yok: $key" >&2; exit 1; }
name=borvek-rare-apt-source
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/DEBIAN" "$tree/etc/apt/sources.list.d" "$tree/etc/apt/apt.conf.d" "$tree/usr/share/keyrings" \
  "$tree/usr/share/doc/$name"

# apt reads an armoured key only from a file ending in .asc
keyring=/usr/share/keyrings/borvek-rare-archive-keyring.gpg
if head -c 40 "$key" | grep -q -- '-----BEGIN PGP'; then keyring=${keyring%.gpg}.asc; fi
install -m 0644 "$key" "$tree$keyring"

sed -e "s|@URI@|$uri|" -e "s|@SUITE@|$suite|" -e "s|@KEYRING@|$keyring|" \
  "$here/borvek-rare.sources.in" >"$tree/etc/apt/sources.list.d/borvek-rare.sources"
sed -e "s|@ORIGIN@|$origin|" -e "s|@SUITE@|$suite|" \
  "$here/52borvek-rare-unattended.in" >"$tree/etc/apt/apt.conf.d/52borvek-rare-unattended"
chmod 0644 "$tree/etc/apt/sources.list.d/borvek-rare.sources" "$tree/etc/apt/apt.conf.d/52borvek-rare-unattended"

install -m 0644 "$here/copyright" "$tree/usr/share/doc/$name/copyright"
cat >"$work/changelog" <<CHANGES
$name ($version) $suite; urgency=medium

  * The vendor's repository of version $version.

 -- Zenarteks <destek@borvek.com.tr>  $(LC_ALL=C date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" '+%a, %d %b %Y %H:%M:%S +0000')
CHANGES
gzip -9nc "$work/changelog" >"$tree/usr/share/doc/$name/changelog.gz"
chmod 0644 "$tree/usr/share/doc/$name/changelog.gz"

printf '%s\n' /etc/apt/apt.conf.d/52borvek-rare-unattended /etc/apt/sources.list.d/borvek-rare.sources \
  >"$tree/DEBIAN/conffiles"
size=$(du -k -s --apparent-size "$tree" --exclude=DEBIAN | cut -f1)
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: Zenarteks <destek@borvek.com.tr>
Installed-Size: $size
Recommends: unattended-upgrades
Section: misc
Priority: optional
Description: Borvek Rare satış kasasının paket deposu
 Bilgisayarı Zenarteks'in imzalı paket deposuna bağlar: apt kaynağı,
 deponun imza anahtarı ve yalnızca bu deponun paketleri için
 kendiliğinden güncelleme (unattended-upgrades). Böylece kasa yeni
 sürümlere kimse komut yazmadan geçer.
CONTROL
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
  >"$tree/DEBIAN/md5sums"
mkdir -p "$out"
deb=$out/${name}_${version}_all.deb
dpkg-deb --root-owner-group -Zxz -b "$tree" "$deb" >/dev/null
echo "$deb"
