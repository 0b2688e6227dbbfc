#!/usr/bin/env bash
# A sale whose answer the page never handled: the real sales screen rings up two loaves and a simit
# and pays; the sales server stores the sale and holds its answer; the till's web process is killed
# right after the sale's row appeared. The page the till loads again restores the cart, asks the
# server whether its number is stored, shows the sale as stored and starts a new cart; the next
# sale has a new number, and every line rung up is in the database exactly once.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/lib/pages.sh"
PAGES=$(cd "$(dirname "$0")/shell-pages" && pwd)
GATE=$E2E_ROOT/kapi

mkdir -p "$XDG_CONFIG_HOME/BorvekRare"
printf '[BorvekRare]\ngirisOgesiSoruldu=true\n' >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
db() {
  PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) \
    "$RARE_BUNDLE/resources/pgsql/bin/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 -c "$1"
}
result_of() { grep -F "$1	ok	" "$RESULTS" | tail -n 1 | cut -f3-; }
wait_result() {
  local end=$((SECONDS + ${2:-60}))
  until grep -q "^$1	" "$RESULTS"; do
    grep -q '^hata	' "$RESULTS" && fail_results "sayfa: $(grep '^hata	' "$RESULTS")"
    [ $SECONDS -lt $end ] || fail_results "sonuç gelmedi: $1"
    sleep 0.2
  done
}

# First start: the application copy. Then the test's script in its sales and login pages, and a
# gate in its sales interface that holds the answer of a stored sale while the gate file is there.
start_till --arkaplan
wait_log "rare ekranı arkada hazır \(gizli\)" 120
stop_till
mkdir -p "$DATA/app/public/test"
cp "$PAGES/satis-yenile.js" "$DATA/app/public/test/"
sed "s#__RESULTS__#$RESULTS#" "$PAGES/r.php" >"$DATA/app/public/test/r.php"
for page in index login; do
  echo '<script src="/public/test/satis-yenile.js"></script>' >>"$DATA/app/public/pos/$page.php"
done
api=$DATA/app/public/pos/api.php
sed -i "s#^\(\s*\)\(\$result = Sales::record(.*\)\$#\1\2\n\1for (clearstatcache(); is_file('$GATE'); clearstatcache()) { usleep(20000); }#" "$api"
grep -qF "is_file('$GATE')" "$api" || fail "kapı satış arayüzüne konamadı"
touch "$GATE"

start_till
wait_result sepet1 120
uuid1=$(php -r 'echo json_decode($argv[1], true)["uuid"];' "$(result_of sepet1)")
end=$((SECONDS + 30))
until [ "$(db "SELECT count(*) FROM satislar WHERE uuid = '$uuid1'")" = 1 ]; do
  [ $SECONDS -lt $end ] || fail_results "satış veritabanına yazılmadı ($uuid1)"
  sleep 0.05
done
no1=$(db "SELECT id FROM satislar WHERE uuid = '$uuid1'")
# the sale is stored, its answer not yet sent: the web process dies now
procs=$(pgrep -u "$(id -u)" -f WebKitWebProcess | while read -r p; do
  a=$p
  while [ "$a" -gt 1 ]; do
    [ "$a" = "$TILL_PID" ] && { echo "$p"; break; }
    a=$(ps -o ppid= -p "$a" | tr -d ' ')
    [ -n "$a" ] || break
  done
done)
[ -n "$procs" ] || fail "kasanın web süreci bulunamadı"
kill -KILL $procs
rm -f "$GATE"
wait_log "WebKit içerik süreci çöktü, sayfa yeniden yükleniyor" 15
wait_result bitti 90

loaded=$(result_of yuklendi)
status=$(php -r 'echo json_decode($argv[1], true)["durum"];' "$loaded")
[[ $status == "Bu sepet zaten kaydedilmiş · No $no1 · "* ]] || fail_results "geri gelen sepet kaydedilmiş gösterilmedi: $status"
php -r '$s = json_decode($argv[1], true)["sepet"]; exit($s["uuid"] === null && $s["satirlar"] === [] ? 0 : 1);' "$loaded" ||
  fail_results "kaydedilmiş sepet boşaltılmadı: $loaded"
uuid2=$(php -r 'echo json_decode($argv[1], true)["uuid"];' "$(result_of sepet2)")
[ -n "$uuid2" ] && [ "$uuid2" != "$uuid1" ] || fail_results "sonraki satış yeni numara almadı: $uuid2"
got=$(db "SELECT s.uuid || ' ' || string_agg(l.urun_kod || '=' || l.miktar, ',' ORDER BY l.sira)
            FROM satislar s JOIN satis_satirlari l ON l.satis_id = s.id GROUP BY s.id ORDER BY s.id")
want="$uuid1 EKM-01=2.000,SMT-01=1.000
$uuid2 PGC-01=1.000"
[ "$got" = "$want" ] || fail_results "veritabanındaki satırlar yanlış:
$got
beklenen:
$want"
pass "web süreci satış kaydedilince öldü: geri gelen sepet kayıtlı gösterildi (No $no1), sonraki satış yeni numarayla, her satır bir kez"
stop_till
