#!/usr/bin/env bash
# The tray icon and start at login, driven over the menu the till exports on the session bus
# (com.canonical.dbusmenu), as a tray host would: the six entries; the first start registers
# start at login once; the check item writes and removes the autostart entry and its mark follows
# the real state (also after changes made by hand, refreshed when the menu is about to open); an
# autostart folder that cannot be written; "Şimdi senkronla" runs the sync at once; "Kasayı aç"
# shows the hidden till; "Tamamen kapat" asks, "Hayır" keeps, "Kapat" ends; the next start does
# not register again. The item's picture comes from the bundle alone, with no icon theme on the
# desktop: the item names it and the folder that holds it, and in the old (XEmbed) tray, where the
# item falls back without a StatusNotifier host, it shows it (screenshot). There is no
# StatusNotifier host on this desktop: the till works without one and a second start brings it back.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"
. "$(dirname "$0")/lib/tray.sh"

APP_ID=$(php -r 'echo json_decode(file_get_contents($argv[1]), true)["id"];' "$RARE_BUNDLE/Info.json")
ENTRY=$XDG_CONFIG_HOME/autostart/$APP_ID.desktop
DEFAULTS=$XDG_CONFIG_HOME/BorvekRare/defaults.ini
start_collector

# The login item's mark as the menu shows it: 1 or 0.
mark() { menu | awk -F'|' -v l="Oturum açılınca kasayı hazırla" '$2 == l { print $5; exit }'; }
mark_is() { [ "$(mark)" = "$1" ]; }
entry_on() { [ -f "$ENTRY" ] && ! grep -qE '^(Hidden=true|X-GNOME-Autostart-enabled=false)$' "$ENTRY"; }
entry_off() { ! entry_on; }

# No icon theme at all on this desktop (only what GLib needs from the data folders), and an old-style
# tray at the top-right corner of the screen.
mkdir -p "$E2E_ROOT/share"
for d in glib-2.0 mime; do ln -s "/usr/share/$d" "$E2E_ROOT/share/$d"; done
export XDG_DATA_DIRS=$E2E_ROOT/share
"$RARE_TOOLS_DIR/rare_xembed_tray" 1780 0 >"$E2E_ROOT/tray.out" 2>&1 &
OTHER_PIDS+=($!)

# ---- first start: start at login is registered once, without asking
[ ! -e "$DEFAULTS" ] || fail "temiz ayar beklenirdi"
start_till
wait_log "oturum açılınca hazırla: açık" 30
entry_on || fail "ilk açılış otomatik başlatma kaydı yazmadı"
grep -qx "Exec=$RARE_BIN --arkaplan" "$ENTRY" || fail "kaydın Exec satırı: $(grep '^Exec=' "$ENTRY")"
grep -qx "girisOgesiSoruldu=true" "$DEFAULTS" || fail "girisOgesiSoruldu yazılmadı"
[ "$(count_log 'oturum açılınca hazırla: ')" -eq 1 ] || fail "kayıt bir kez yapılmalıydı"
wait_log "php.err\] .*GET /public/pos/login\.php" 120
wait_until 20 "kasa penceresi görünmedi" visible
pass "ilk açılış oturum açılışı kaydını yaptı (Exec … --arkaplan), girisOgesiSoruldu=true"

# ---- the menu over D-Bus
find_tray
title=$(dbus --dest "$BUS" --object-path "$ITEM" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
[ "$title" = "(<'Borvek Rare'>,)" ] || fail "tepsi başlığı: $title"
about_to_show
layout=$(menu | cut -d'|' -f2-5 | tr '\n' ';')
want="Kasayı aç|||;Şimdi senkronla|||;|separator||;Oturum açılınca kasayı hazırla||checkmark|1;|separator||;"
want+="Yedekleme kapalı|||;Yedekleme…|||;Yedeği şimdi doğrula|||;|separator||;Tamamen kapat|||;"
[ "$layout" = "$want" ] ||
  fail "menü: $layout; dışa açılan menü: $(dbus --dest "$BUS" --object-path "$MENU" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')"
pass "tepsi menüsü: açma, senkron, işaretli oturum öğesi, yedeğin durumu ve işleri, kapatma"

# ---- the item's picture, from the bundle alone
prop() { dbus --dest "$BUS" --object-path "$ITEM" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
[ "$(prop IconName)" = "(<'borvek-rare'>,)" ] || fail "simge adı: $(prop IconName)"
dir=$(prop IconThemePath | sed -n "s/^(<'\(.*\)'>,)$/\1/p")
[ "$dir" = "$RARE_BUNDLE/resources/icons" ] || fail "simge klasörü: $(prop IconThemePath)"
for f in borvek-rare.png hicolor/256x256/apps/borvek-rare.png borvek-rare-symbolic.png; do
  [ "$(identify -format '%m' "$dir/$f" 2>/dev/null)" = PNG ] || fail "simge yok: $dir/$f"
done
# the old tray took the item in (its picture is looked at once the till is hidden to the tray)
wait_until 20 "eski tepsi simgeyi almadı: $(cat "$E2E_ROOT/tray.out")" grep -q '^docked ' "$E2E_ROOT/tray.out"
pass "tepsi simgesi paketten: IconName borvek-rare, IconThemePath $dir; eski tepsiye yerleşti"

# ---- the check item
n=$(count_log 'oturum açılınca hazırla: kapalı')
click "Oturum açılınca kasayı hazırla"
wait_until 10 "kapalı satırı yok" holds -gt "$n" count_log 'oturum açılınca hazırla: kapalı'
entry_off || fail "kayıt silinmedi"
wait_until 5 "işaret kalkmadı" mark_is 0
about_to_show
mark_is 0 || fail "menü açılırken işaret yeniden kondu"
n=$(count_log 'oturum açılınca hazırla: açık')
click "Oturum açılınca kasayı hazırla"
wait_until 10 "açık satırı yok" holds -gt "$n" count_log 'oturum açılınca hazırla: açık'
entry_on || fail "kayıt yazılmadı"
wait_until 5 "işaret gelmedi" mark_is 1
pass "işaretli öğe kaydı sildi ve yazdı, işaret izledi"

# changes made outside the till show when the menu is about to open
sed -i 's/^X-GNOME-Autostart-enabled=true$/Hidden=true/' "$ENTRY"
mark_is 1 || fail "işaret menü açılmadan değişti"
about_to_show
mark_is 0 || fail "Hidden=true kayıt açık gösterildi"
# choosing the item while the entry is disabled registers it again
n=$(count_log 'oturum açılınca hazırla: açık')
click "Oturum açılınca kasayı hazırla"
wait_until 10 "kapalı kayıt yeniden yazılmadı" holds -gt "$n" count_log 'oturum açılınca hazırla: açık'
entry_on || fail "kapalı kayıt açılmadı: $(cat "$ENTRY")"
wait_until 5 "işaret gelmedi" mark_is 1
# a host that sends the "opened" event instead of AboutToShow
rm -f "$ENTRY"
opened
wait_until 5 "silinen kayıt opened ile açık gösterildi" mark_is 0
printf '[Desktop Entry]\nType=Application\nName=Borvek Rare\nExec=%s --arkaplan\n' "$RARE_BIN" >"$ENTRY"
about_to_show
mark_is 1 || fail "elle yazılan kayıt açık gösterilmedi"
rm -f "$ENTRY"
about_to_show
mark_is 0 || fail "silinen kayıt açık gösterildi"
pass "işaret menü açılırken gerçek durumdan okunuyor (AboutToShow ve opened); kapalı kayıt seçilince yeniden yazıldı"

# an autostart folder that cannot be written
chmod 500 "$XDG_CONFIG_HOME/autostart"
n=$(count_log 'oturum açılış öğesi değiştirilemedi: ')
click "Oturum açılınca kasayı hazırla"
wait_until 10 "hata satırı yok" holds -gt "$n" count_log 'oturum açılış öğesi değiştirilemedi: .+'
chmod 700 "$XDG_CONFIG_HOME/autostart"
entry_off || fail "yazılamayan klasörde kayıt oluştu"
sleep 0.5
mark_is 0 || fail "yazılamayan kayıt işaretli gösterildi"
kill -0 "$TILL_PID" || fail "kasa kapandı"
pass "yazılamayan klasör: $(grep -E '\] oturum açılış öğesi değiştirilemedi: ' "$LOG" | tail -n 1 | sed 's/^\[[^]]*\] //'); işaret kapalı"

# ---- "Şimdi senkronla": a waiting sale and a sync target on the loopback address that refuses
# it, so every pass of the sync reaches the target
jar=$E2E_ROOT/jar
curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode 'ad=Tepsi Deneme' http://127.0.0.1:8090/public/pos/login.php
code=$(curl -s -o "$E2E_ROOT/sale.json" -w '%{http_code}' -b "$jar" -H 'Content-Type: application/json' \
  --data-binary '{"uuid":"7a1c2e3d-4b5f-4a6b-8c7d-9e0f1a2b3c4d","odeme":"nakit","satirlar":[{"kod":"EKM-01","miktar":1}]}' \
  "http://127.0.0.1:8090/public/pos/api.php?islem=satis")
[ "$code" = 200 ] || fail "satış kaydedilemedi: $code $(cat "$E2E_ROOT/sale.json")"
printf "INSERT INTO ayarlar (anahtar, deger) VALUES ('senkron_adresi', :'v') ON CONFLICT (anahtar) DO UPDATE SET deger = EXCLUDED.deger;\n" |
  PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) \
  "$RARE_BUNDLE/resources/pgsql/bin/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 \
    -v v="http://127.0.0.1:$COLLECTOR_PORT/senkron" >/dev/null || fail "senkron adresi yazılamadı"
passes() { grep -c '^senkron	' "$RESULTS" || true; }
wait_until 90 "senkron hedefe ulaşmadı" holds -ge 1 passes
before=$(passes)
last=$(grep '^senkron	' "$RESULTS" | tail -n 1 | cut -f3)
click "Şimdi senkronla"
wait_until 10 "Şimdi senkronla senkronu başlatmadı" holds -gt "$before" passes
now=$(grep '^senkron	' "$RESULTS" | tail -n 1 | cut -f3)
[ $((now - last)) -lt 50 ] || fail "yeni geçiş dakikalık sırayla geldi, düğmeyle değil"
pass "Şimdi senkronla: senkron hemen çalıştı ($((now - last)) sn sonra, dakikayı beklemeden)"

# ---- "Kasayı aç" shows the till hidden to the tray (no tray host here: nothing else would)
win=$(main_window)
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key ctrl+q
wait_log "çıkış → menü çubuğuna indi \(yerel hizmetler çalışıyor\)" 15
wait_until 15 "kasa gizlenmedi" hidden
# the till lives on in the old tray, with its picture: the icon's blue fills part of the tray
xdotool search --name '^tepsi$' windowraise 2>/dev/null || true
sleep 1.5
import -window root -crop 140x40+1780+0 +repage "$SHOTS/tepsi.png" || fail "ekran görüntüsü alınamadı"
blue=$(convert "$SHOTS/tepsi.png" -fuzz 12% -fill black +opaque '#1d4ed8' -fill white -opaque '#1d4ed8' -format '%[fx:mean]' info:)
[ "$(echo "$blue > 0.02" | bc)" = 1 ] || fail "eski tepside simge görünmüyor (mavi oranı $blue)"
pass "gizlenen kasanın simgesi eski tepside görünüyor ($SHOTS/tepsi.png)"
click "Kasayı aç"
wait_until 15 "Kasayı aç pencereyi göstermedi" visible
xdotool windowactivate --sync "$(main_window)" 2>/dev/null || true
xdotool key ctrl+q
wait_until 15 "kasa gizlenmedi" hidden
"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
wait_until 15 "ikinci açılış gizli kasayı göstermedi" visible
pass "Kasayı aç ve ikinci açılış gizli kasayı gösterdi"

# ---- "Tamamen kapat": asks; "Hayır" keeps everything, "Kapat" ends the till
refuse_quit click "Tamamen kapat"
before=$(till_windows --onlyvisible)
click "Tamamen kapat"
wait_until 10 "tam kapatma sorusu gelmedi" new_window "$before"
sleep 0.5
xdotool key Tab Return
wait_gone "$TILL_PID" 90
wait_log "tamamen kapatılıyor" 1
port_closed 8090 || fail "8090 açık kaldı"
pass "Tamamen kapat: Hayır bıraktı, Kapat kasayı ve yığını durdurdu"

# ---- the next start does not register again
registered=$(count_log 'oturum açılınca hazırla: (açık|kapalı)')
mark_log
start_till
wait_log "8090 hazır" 120
find_tray
about_to_show
mark_is 0 || fail "kayıt yokken işaretli"
sleep 2
[ "$(count_log 'oturum açılınca hazırla: (açık|kapalı)')" -eq "$registered" ] || fail "ikinci açılış yeniden kaydetti"
entry_off || fail "ikinci açılış kaydı yazdı"
pass "sonraki açılış kaydı yeniden yapmadı"
