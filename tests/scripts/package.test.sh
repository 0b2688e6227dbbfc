#!/usr/bin/env bash
# The installed Debian package: the till starts from its launcher name for an ordinary user and
# reaches the sales screen and takes a sale. (The test command installs the package before, a newer
# one over it after (package-upgrade.test.sh), and removes it at the end; the user's data folder made
# here must survive both.)
. "$(dirname "$0")/lib/e2e.sh"

[ -x /opt/BorvekRare.app/bin/borvek-rare ] && [ -f /usr/share/applications/com.zenarteks.borvekkasa.desktop ] || {
  echo "paket kurulu değil (scripts/test.sh root olarak kurar)"
  exit 77
}
appstreamcli validate --no-net /usr/share/metainfo/com.zenarteks.borvekkasa.metainfo.xml >"$E2E_ROOT/as.txt" 2>&1 \
  || { cat "$E2E_ROOT/as.txt"; fail "AppStream üst verisi geçersiz"; }
desktop-file-validate /usr/share/applications/com.zenarteks.borvekkasa.desktop || fail "masaüstü girdisi geçersiz"
# the till's own session, offered by the display manager
desktop-file-validate /usr/share/xsessions/borvek-rare-kasa.desktop || fail "kasa oturumu girdisi geçersiz"
[ -x "$(sed -n 's/^Exec=//p' /usr/share/xsessions/borvek-rare-kasa.desktop)" ] || fail "kasa oturumu programı yok"
# Debian's package checker finds nothing but the bundle's place under /opt
packages=("$RARE_BUILD_DIR"/borvek-rare_*.deb "$RARE_BUILD_DIR"/borvek-rare-dbgsym_*.ddeb)
[ -f "${packages[0]}" ] && [ -f "${packages[1]}" ] || fail "paketler yapı klasöründe yok"
lintian --tag-display-limit 0 "${packages[@]}" >"$E2E_ROOT/lintian.txt" 2>&1 || true
grep -E '^[EW]: ' "$E2E_ROOT/lintian.txt" | grep -v ': dir-or-file-in-opt ' >"$E2E_ROOT/lintian-bad.txt" || true
[ ! -s "$E2E_ROOT/lintian-bad.txt" ] || { cat "$E2E_ROOT/lintian-bad.txt"; fail "lintian paketi kabul etmiyor"; }
pass "AppStream, masaüstü girdisi ve lintian temiz"

# a data folder that outlives this test, made afresh
. "$(dirname "$0")/lib/package.sh"
rm -rf "$XDG_DATA_HOME"
mkdir -p "$XDG_DATA_HOME"
# tells the test command to check the removal, and the upgrade test which version took which sale
SALE=$(cat /proc/sys/kernel/random/uuid)
printf '%s\n%s\n' "$(dpkg-query -W -f='${Version}' borvek-rare)" "$SALE" >"$MARKER"
launch_packaged
wait_log "Borvek Rare [0-9.]+ başlıyor\. paket=/opt/BorvekRare\.app$" 30
wait_log "8090 hazır" 300
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
grep -q "Ekmek" "$E2E_ROOT/body" || fail "satış ekranı kataloğu göstermiyor"
[ "$(post_sale 8090 "$SALE")" = 200 ] && grep -q '"tekrar":false' "$E2E_ROOT/sale.json" || fail "satış kaydedilmedi: $(cat "$E2E_ROOT/sale.json")"
wait_log "güncelleme kaydı ayarlı değil: güncellemeler paket yöneticisiyle gelir" 20
pass "paketten kurulan kasa satış ekranına ulaştı, satış aldı; güncellemeyi paket yöneticisine bırakıyor"

stop_packaged

# What a fresh machine got: every link of the package resolves (the bundle's runtimes are links to
# Debian's PHP, PostgreSQL and Node), and the till wrote nothing into the package's files: none was
# changed and none was added beside them (its run-time files are all in the user's data folder).
dpkg -L borvek-rare | sort -u >"$E2E_ROOT/files"
while read -r f; do
  [ ! -L "$f" ] || [ -e "$f" ] || echo "$f -> $(readlink "$f")"
done <"$E2E_ROOT/files" >"$E2E_ROOT/broken"
[ -s "$E2E_ROOT/files" ] && [ ! -s "$E2E_ROOT/broken" ] || fail "paketin boşa çıkan bağları: $(cat "$E2E_ROOT/broken")"
dpkg --verify borvek-rare >"$E2E_ROOT/verify" 2>&1 || true
[ ! -s "$E2E_ROOT/verify" ] || fail "paketin dosyaları çalışırken değişti: $(cat "$E2E_ROOT/verify")"
find /opt/BorvekRare.app | sort | comm -23 - "$E2E_ROOT/files" >"$E2E_ROOT/extra"
[ ! -s "$E2E_ROOT/extra" ] || fail "kasa paketin klasörüne yazdı: $(head "$E2E_ROOT/extra")"
pass "paketin bağları yerinde; kasa çalışırken paketin dosyalarına dokunmadı"
