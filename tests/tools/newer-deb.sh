#!/usr/bin/env bash
# Makes the next release of a built package, as the next build would: the same program, a higher
# version, and a fresh package key sealing a catalogue with one product more ("Ramazan Pidesi").
# usage: newer-deb.sh SOURCE_DIR PACKAGE.deb OUT_DIR   (prints the new package's path)
set -euo pipefail
src=$1 old=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
dpkg-deb -R "$old" "$tree"
version=$(sed -n 's/^Version: //p' "$tree/DEBIAN/control").1
app=$tree/opt/BorvekRare.app

php -n -r '$c = json_decode(file_get_contents($argv[1]), true, 512, JSON_THROW_ON_ERROR);
  $c["urunler"][] = ["kod" => "PDE-01", "ad" => "Ramazan Pidesi", "kategori" => "Fırın", "birim" => "adet", "fiyat" => "40.00"];
  file_put_contents($argv[2], json_encode($c, JSON_PRETTY_PRINT | JSON_UNESCAPED_UNICODE));' \
  "$src/resources/catalog.json" "$work/catalog.json"
php -n "$src/resources/tools/make-bpk.php" "$work/catalog.json" "$app/resources/app/sys/key.bin" \
  "$app/resources/app/data.bpk"
chmod 0644 "$app/resources/app/sys/key.bin" "$app/resources/app/data.bpk"
php -n -r '$i = json_decode(file_get_contents($argv[1]), true, 512, JSON_THROW_ON_ERROR);
  $i["version"] = $argv[2];
  file_put_contents($argv[1], json_encode($i, JSON_PRETTY_PRINT | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES) . "\n");' \
  "$app/Info.json" "$version"
sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
sed -i "s/<release version=\"[^\"]*\"/<release version=\"$version\"/" "$tree"/usr/share/metainfo/*.metainfo.xml
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$tree/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/borvek-rare_${version}_amd64.deb
dpkg-deb --root-owner-group -Zgzip -z1 -b "$tree" "$deb" >/dev/null
echo "$deb"
