#!/usr/bin/env bash
# Finishes a Debian package CPack made:
# - Installed-Size as dpkg-gencontrol counts it: every regular file its size in KiB rounded up, every
#   directory and link 1 KiB (CPack counts what a link points to: the bundle's links to Debian's PHP,
#   PostgreSQL and Node would count as those programs);
# - md5sums with the paths inside the package (CPack writes its staging paths into the debug
#   symbols package's);
# - the debug symbols package: its documentation is the main package's (a link, as Debian's own
#   -dbgsym packages have) and its debug files are not executable.
# usage: finish-deb.sh PACKAGE.deb|PACKAGE.ddeb
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
dpkg-deb -R "$deb" "$tree"
name=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")
if [ "${name%-dbgsym}" != "$name" ]; then
  mkdir -p "$tree/usr/share/doc"
  ln -sfn "${name%-dbgsym}" "$tree/usr/share/doc/$name"
  find "$tree/usr/lib/debug" -type f -name '*.debug' -exec chmod 0644 {} +
fi
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
  >"$tree/DEBIAN/md5sums"
size=$(cd "$tree" && find . -mindepth 1 -path ./DEBIAN -prune -o -printf '%y %s\n' |
  awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib + 0 }')
sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tree/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$tree" "$work/new.deb" >/dev/null
mv -f "$work/new.deb" "$deb"
