#!/usr/bin/env bash
# A newer package installed over the one package.test.sh used: the same user's till starts the new
# version on its old data folder, takes over the new release's application files and package key,
# and still has the sale the older version took. (The test command installs the newer package and
# then runs this test again; until then it has nothing to check.)
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/lib/package.sh"

[ -f "$MARKER" ] && [ -d "$DATA/pgdata" ] || { echo "paketle satış yapılmadı (önce e2e.package)"; exit 77; }
old=$(sed -n 1p "$MARKER") sale=$(sed -n 2p "$MARKER")
new=$(dpkg-query -W -f='${Version}' borvek-rare 2>/dev/null) || new=
if [ -z "$new" ] || [ "$new" = "$old" ]; then
  echo "daha yeni paket kurulmadı (kurulu: ${new:-yok}; scripts/test.sh kurar)"
  exit 77
fi
dpkg --compare-versions "$new" gt "$old" || fail "kurulu paket ($new) öncekinden ($old) yeni değil"

mark_log
launch_packaged
v=${new//./\\.}
wait_log "Borvek Rare $v başlıyor\. paket=/opt/BorvekRare\.app$" 30
wait_log "uygulama dosyaları veri klasörüne kopyalanıyor \(sürüm $v\)" 30
wait_log "Cihaz anahtarı üretildi \(sistem anahtarlığı\), key\.bin silindi" 60
wait_log "8090 hazır" 300
[ "$(cat "$DATA/app/.surum")" = "$new" ] || fail "uygulama dosyaları yeni sürümün değil"
[ ! -e "$DATA/app/sys/key.bin" ] || fail "key.bin veri klasöründe kaldı"
pass "yeni sürüm eski veri klasöründe açıldı, uygulama dosyaları ve paket anahtarı yenilendi"

[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
grep -q "Ramazan Pidesi" "$E2E_ROOT/body" || fail "yeni sürümün kataloğu satış ekranında yok"
[ "$(post_sale 8090 "$sale")" = 200 ] && grep -q '"tekrar":true' "$E2E_ROOT/sale.json" \
  || fail "eski sürümün satışı yok: $(cat "$E2E_ROOT/sale.json")"
pass "eski sürümün satışı yerinde, yeni katalog satışta"

stop_packaged
