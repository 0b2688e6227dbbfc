#!/usr/bin/env bash
# The vendor's signed apt repository: puts one or more Debian packages into REPO_DIR (made on first
# use) and signs its index with the OpenPGP key KEY (an id or fingerprint of the signing user's
# keyring, GNUPGHOME). A package already there is replaced by the version given ("all" packages go
# into every architecture). Serve its dists/ and pool/ over HTTP(S) at the address the tills' apt
# source names (RARE_APT_URI of the build); conf/ and db/ are reprepro's own.
# usage: repo.sh [--suite SUITE] [--origin ORIGIN] REPO_DIR KEY PACKAGE.deb...
#   SUITE defaults to bookworm (the build's RARE_APT_SUITE), ORIGIN (the index's Origin field) to Zenarteks
set -euo pipefail
suite=bookworm origin=Zenarteks
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --origin) origin=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || { echo "kullanım: repo.sh [--suite SUITE] [--origin ORIGIN] DEPO ANAHTAR PAKET.deb..." >&2; exit 2; }
repo=$1 key=$2
shift 2
command -v reprepro >/dev/null || { echo "reprepro kurulu değil" >&2; exit 1; }
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 || { echo "imza anahtarı yok: $key" >&2; exit 1; }

mkdir -p "$repo/conf"
# the index's fields (origin, codename and label) and the signing key
cat >"$repo/conf/distributions" <<CONF
Origin: $origin
Label: Borvek Rare
Suite: $suite
Codename: $suite
Architectures: amd64
Components: main
Description: Borvek Rare
SignWith: $key
CONF
for deb in "$@"; do
  reprepro --basedir "$repo" --silent includedeb "$suite" "$deb"
done
reprepro --basedir "$repo" --silent export "$suite"
echo "depo hazır: $repo (dists/$suite, pool/)"
