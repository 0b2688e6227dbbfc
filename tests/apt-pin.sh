#!/usr/bin/env bash
# The apt source package's pin generator (packaging/apt-source/borvek-rare-pin) on sample sources:
# one pin pair for each host of the source, in its order and once; a source moved to another host
# gets a pin for that host only; an address without a host fails and leaves the pin as it was; apt
# reads what it writes without complaint.
set -u
gen=${1:?usage: apt-pin.sh SOURCE_DIR}/packaging/apt-source/borvek-rare-pin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# hosts PIN: the origins the pin names, "host:priority" for each record, in order
hosts() { awk '/^Package:/ { p = $2 } /^Pin: origin/ { o = $3 } /^Pin-Priority:/ { gsub(/"/, "", o); print (p == "*" ? "*" : "own") "@" o ":" $2 }' "$1" | paste -sd' '; }

# name | source text (\n for new lines) | the records expected ("" for a failure)
cases=(
  "one host|Types: deb\nURIs: https://depo.borvek.com.tr/debian\nSuites: bookworm\nComponents: main|own@depo.borvek.com.tr:500 *@depo.borvek.com.tr:-1"
  "user, port, continuation, lower case, comment, two stanzas, a repeat|# URIs: http://yorum.example/\nTypes: deb\nURIs: http://kasa@ayna.example:8080/x https://depo.borvek.com.tr/a\n  https://depo.borvek.com.tr/b\nSuites: bookworm\n\nTypes: deb\nuris: http://127.0.0.1:4321/depo\nSuites: bookworm|own@ayna.example:500 *@ayna.example:-1 own@depo.borvek.com.tr:500 *@depo.borvek.com.tr:-1 own@127.0.0.1:500 *@127.0.0.1:-1"
  "moved to another host|Types: deb\nURIs: https://yeni-depo.example/debian\nSuites: bookworm|own@yeni-depo.example:500 *@yeni-depo.example:-1"
  "no host|Types: deb\nURIs: file:/srv/depo\nSuites: bookworm|"
)
pin=$work/pin
printf 'önceki\n' >"$pin"
for row in "${cases[@]}"; do
  IFS='|' read -r name text want <<<"$row"
  printf '%b\n' "$text" >"$work/src.sources"
  before=$(cat "$pin")
  if sh "$gen" "$work/src.sources" "$pin" 2>"$work/err"; then
    [ -n "$want" ] || fail "$name: accepted"
    got=$(hosts "$pin")
    [ "$got" = "$want" ] || fail "$name: [$got], expected [$want]"
    [ "$(stat -c %a "$pin")" = 644 ] || fail "$name: mode $(stat -c %a "$pin")"
    mkdir -p "$work/parts" && cp "$pin" "$work/parts/borvek-rare"
    mkdir -p "$work/none" && : >"$work/none.list"
    apt-cache policy -o Dir::Etc::Preferences="$work/nopref" -o Dir::Etc::PreferencesParts="$work/parts" \
      -o Dir::Etc::SourceList="$work/none.list" -o Dir::Etc::SourceParts="$work/none" -o Dir::State::Lists="$work/none" \
      >/dev/null 2>"$work/apt.err"
    ! grep -q . "$work/apt.err" || fail "$name: apt: $(cat "$work/apt.err")"
  else
    [ -z "$want" ] || fail "$name: failed: $(cat "$work/err")"
    [ "$(cat "$pin")" = "$before" ] || fail "$name: the pin changed on a failure"
    grep -q 'biçiminde değil' "$work/err" || fail "$name: no reason: $(cat "$work/err")"
  fi
  [ ! -e "$pin.yeni" ] || fail "$name: temporary file left"
done
[ "$fails" -eq 0 ] && echo "apt-pin: ${#cases[@]} cases" && exit 0
exit 1
