#!/usr/bin/env bash
# End-to-end test of the sales application resources: the package tools
# (make-bpk, rekey.sys), the database preparation (init.sys) on a real
# PostgreSQL 15, both PHP web servers with their router, the sales screen and
# its API, the sync script against a loopback receiver, and the agent.
# Exit 0 pass, 1 fail, 77 skip (a tool or one of the fixed ports is missing).

# The shared helpers: the till's user only, the private session, the turn on the fixed ports and a
# folder of the test's own ($E2E_ROOT). The checks below go on after a failed one (set +e) and
# name every failure at the end.
. "$(dirname "$0")/lib/e2e.sh"
set +e

SRC=${RARE_SOURCE_DIR:-$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)}
RES=$SRC/resources
PG_BIN=${RARE_PG_BIN:-/usr/lib/postgresql/15/bin}
PHP=$(command -v php8.2 || command -v php || true)
NODE=$(command -v node || command -v nodejs || true)
PG_PORT=5437
APP_PORT=8090
LAN_PORT=8095

skip() { echo "SKIP: $*"; exit 77; }

[[ -n $PHP ]] || skip "php8.2-cli yok"
[[ -n $NODE ]] || skip "nodejs yok"
[[ -x $PG_BIN/initdb && -x $PG_BIN/pg_ctl && -x $PG_BIN/psql ]] || skip "postgresql-15 yok ($PG_BIN)"
command -v curl >/dev/null || skip "curl yok"

# ------------------------------------------------------------------ helpers

FAILS=()
CHECKS=0
# check NAME CMD...: runs CMD; one that returns non-zero is counted as failed and the test goes on.
check() {
  local _label=$1
  shift
  CHECKS=$((CHECKS + 1))
  "$@" || { FAILS+=("$_label"); echo "FAIL: $_label" >&2; }
}
eq() { [[ $1 == "$2" ]] || { echo "  beklenen: [$2]  bulunan: [$1]" >&2; return 1; }; }
has() { [[ $1 == *"$2"* ]] || { echo "  [$2] yok: [${1:0:400}]" >&2; return 1; }; }
hasnt() { [[ $1 != *"$2"* ]] || { echo "  [$2] olmamalıydı: [${1:0:400}]" >&2; return 1; }; }
matches() { [[ $1 =~ $2 ]] || { echo "  [$1] ~ /$2/ değil" >&2; return 1; }; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for ((p = $1; p < $1 + 200; p++)); do port_open "$p" || { echo "$p"; return 0; }; done
  return 1
}

for p in $PG_PORT $APP_PORT $LAN_PORT; do
  port_open "$p" && skip "port $p kullanımda (çalışan bir kasa ya da başka bir program)"
done

T=$E2E_ROOT/app-test
mkdir -p "$T"
APP=$T/app
PGDATA=$T/pgdata
PIDS=()
GROUPS_=()
PG_STARTED=0
app_cleanup() {
  local rc=$? pid
  # The web servers fork workers that outlive their parent: stop their whole process group.
  for pid in "${GROUPS_[@]}"; do kill -- "-$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${GROUPS_[@]}" "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  if ((PG_STARTED)); then "$PG_BIN/pg_ctl" stop -D "$PGDATA" -m fast -w -t 30 >/dev/null 2>&1; fi
  if ((rc != 0 || ${#FAILS[@]})); then
    for f in "$T"/*.log; do [[ -f $f ]] && { echo "--- $f"; tail -n 30 "$f"; }; done
  fi
  cleanup  # the shared one: the test's folder goes
}
trap app_cleanup EXIT
trap 'exit 1' INT TERM

# The environment the till gives its scripts.
export PHPRC=$RES/php PGCLIENTENCODING=UTF8 BORVEK_DB_HOST=127.0.0.1 BORVEK_DB_PORT=$PG_PORT
unset BORVEK_BPK_KEY BORVEK_BPK_OLD

# php_run [VAR=value...] SCRIPT [args]: runs a script the way the till does (working folder php/).
php_run() { (cd "$RES/php" && env "$@"); }
psql_q() { "$PG_BIN/psql" -h 127.0.0.1 -p $PG_PORT -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 "$@"; }
# json FILE PATH: a value of a JSON file; PATH is dot-separated ("satislar.0.uuid").
json() {
  "$PHP" -r '$d = json_decode((string) file_get_contents($argv[1]), true);
    foreach (explode(".", $argv[2]) as $k) { if ($k === "") continue; $d = is_array($d) && array_key_exists($k, $d) ? $d[$k] : null; }
    echo is_bool($d) ? ($d ? "true" : "false") : (is_null($d) ? "null" : (is_array($d) ? json_encode($d, JSON_UNESCAPED_UNICODE) : $d));' "$1" "$2"
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
hexkey() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# ------------------------------------------------------------------ runtime and static files

out=$(cd "$RES/php" && "$PHP" -m 2>"$T/phpm.err")
errs=$(cat "$T/phpm.err")
for ext in pgsql curl openssl; do
  grep -qx "$ext" <<<"$out" || skip "PHP eklentisi $ext yok (php8.2-pgsql / php8.2-curl kurulmalı)"
done
check "php.ini: php -m uyarısız" eq "$errs" ""
check "php.ini yüklendi" has "$(cd "$RES/php" && "$PHP" --ini)" "$RES/php/php.ini"

while IFS= read -r f; do
  check "php -l $f" eval '"$PHP" -l "$f" >/dev/null'
done < <(find "$RES/app" "$RES/tools" -type f \( -name '*.php' -o -name '*.sys' \))
# The owner of a client's socket, from the kernel's tables as the till's server reads them: the row
# whose local end is the client and whose remote end is the server (IPv4, and IPv4 mapped into IPv6);
# a client of another server, or a port no row has, has none.
PEER_TABLES='  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0
   1: 0100007F:B8F2 0100007F:1F9A 01 00000000:00000000 00:00000000 00000000 65534        0 12 1 0 20 4
   2: 0100007F:1F9A 0100007F:B8F2 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 20 4
  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F9A 01 00000000:00000000 00:00000000 00000000  1001        0 14 1 0 20 4'
# client port, server port, owner ("" for none)
for row in "47346 8090 65534" "50000 8090 1001" "47346 8095 " "47347 8090 "; do
  read -r cport sport want <<<"$row"
  got=$("$PHP" -r 'require $argv[1]; var_export(Borvek\Peer::ownerIn($argv[2], "127.0.0.1", (int) $argv[3], "127.0.0.1", (int) $argv[4]));' \
    "$RES/app/sys/lib/Peer.php" "$PEER_TABLES" "$cport" "$sport")
  check "istemci soketinin sahibi $cport -> $sport" eq "$got" "${want:-NULL}"
done
# The same asked of the kernel for one socket (what the server does first, with the runtime's own
# settings): a live connection's client end is this account's, an end no socket has is no one's;
# the text tables agree on the live one.
got=$(cd "$RES/php" && PHPRC="$RES/php" "$PHP" -r 'require $argv[1];
  $srv = stream_socket_server("tcp://127.0.0.1:0"); [$h, $p] = explode(":", stream_socket_get_name($srv, false));
  $c = stream_socket_client("tcp://$h:$p"); $a = stream_socket_accept($srv); $cp = (int) explode(":", stream_socket_get_name($c, false))[1];
  $none = $cp === 65535 ? $cp - 1 : $cp + 1;
  echo json_encode([Borvek\Peer::diagOwner("127.0.0.1", $cp, $h, (int) $p), Borvek\Peer::diagOwner("127.0.0.1", $none, $h, (int) $p),
    Borvek\Peer::ownerIn(file_get_contents("/proc/net/tcp"), "127.0.0.1", $cp, $h, (int) $p)]);' "$RES/app/sys/lib/Peer.php")
check "çekirdeğe sorulan istemci soketinin sahibi" eq "$got" "[$(id -u),null,$(id -u)]"

for f in "$RES/borvek-loading.js" "$RES/agent/borvek-agent.js" "$RES"/app/public/pos/assets/*.js; do
  check "node --check $f" "$NODE" --check "$f"
done
loading=$(cat "$RES/borvek-loading.js")
check "loading: </script yok" eval '! grep -qi "</script" "$RES/borvek-loading.js"'
check "loading: logo yolu" has "$loading" "'/public/shared/assets/logo/zenarteks-logo.webp'"
check "loading: BorvekLoading" has "$loading" "BorvekLoading = { show: show, step: step"
for img in "$RES/zenarteks-logo.webp" "$RES/bor-vek-mini.webp"; do
  check "webp: $img" eval '[[ $(head -c 4 "$img") == RIFF && $(dd if="$img" bs=1 skip=8 count=4 2>/dev/null) == WEBP && $(stat -c %s "$img") -lt 65536 ]]'
done
check "uygulamadaki logo aynı" cmp -s "$RES/zenarteks-logo.webp" "$RES/app/public/shared/assets/logo/zenarteks-logo.webp"

# ------------------------------------------------------------------ make-bpk

cp -a "$RES/app" "$APP"
rm -f "$APP/sys/key.bin" "$APP/data.bpk"
mkdir -p "$T/bad"
# Catalogues make-bpk must refuse: nothing may be written for them.
bad_catalogs=(
  'bozuk-json|{"urunler": ['
  'bos-liste|{"surum": "1", "urunler": []}'
  'cift-kod|{"urunler": [{"kod": "A", "ad": "a", "fiyat": 1}, {"kod": "A", "ad": "b", "fiyat": 2}]}'
  'uc-hane-kurus|{"urunler": [{"kod": "A", "ad": "a", "fiyat": "12.345"}]}'
  'eksi-fiyat|{"urunler": [{"kod": "A", "ad": "a", "fiyat": -1}]}'
  'birim-litre|{"urunler": [{"kod": "A", "ad": "a", "fiyat": 1, "birim": "litre"}]}'
  'adsiz|{"urunler": [{"kod": "A", "ad": " ", "fiyat": 1}]}'
  'kod-bosluklu|{"urunler": [{"kod": "A B", "ad": "a", "fiyat": 1}]}'
)
for row in "${bad_catalogs[@]}"; do
  name=${row%%|*}
  printf '%s' "${row#*|}" >"$T/bad/$name.json"
  "$PHP" "$RES/tools/make-bpk.php" "$T/bad/$name.json" "$T/bad/$name.key" "$T/bad/$name.bpk" 2>"$T/bad/$name.err"
  rc=$?
  check "make-bpk reddeder: $name" eval '[[ $rc -ne 0 && ! -e $T/bad/$name.key && ! -e $T/bad/$name.bpk && -s $T/bad/$name.err ]]'
done
check "make-bpk eksik argüman" eval '! "$PHP" "$RES/tools/make-bpk.php" "$RES/catalog.json" 2>/dev/null'

check "make-bpk" "$PHP" "$RES/tools/make-bpk.php" "$RES/catalog.json" "$APP/sys/key.bin" "$APP/data.bpk"
check "key.bin 32 bayt" eq "$(stat -c %s "$APP/sys/key.bin")" 32
check "data.bpk BPK1 ile başlar" eq "$(head -c 4 "$APP/data.bpk")" BPK1
check "data.bpk katalog açık metin değil" eval '! grep -q "Ekmek" "$APP/data.bpk"'
"$PHP" "$RES/tools/make-bpk.php" "$RES/catalog.json" "$T/key2.bin" "$T/data2.bpk"
check "her derlemede yeni anahtar" eval '! cmp -s "$APP/sys/key.bin" "$T/key2.bin"'
PRODUCTS=$("$PHP" -r 'echo count(json_decode(file_get_contents($argv[1]), true)["urunler"]);' "$RES/catalog.json")

# ------------------------------------------------------------------ rekey.sys

OLD=$(hexkey "$APP/sys/key.bin")
shipped=$(sha "$APP/data.bpk")
wrong=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
bad_old=(
  "bos|"
  "harf-disi|$(printf 'zz%.0s' {1..32})"
  "63-hane|${OLD:0:63}"
  "65-hane|${OLD}0"
  "yanlis-anahtar|$wrong"
)
for row in "${bad_old[@]}"; do
  name=${row%%|*}
  out=$(php_run BORVEK_BPK_OLD="${row#*|}" "$PHP" "$APP/sys/rekey.sys" 2>"$T/rekey.err")
  rc=$?
  check "rekey reddeder: $name" eval '[[ $rc -ne 0 && -z $out && -s $T/rekey.err ]]'
  check "rekey $name: data.bpk değişmedi" eq "$(sha "$APP/data.bpk")" "$shipped"
done
# A folder the package cannot be replaced in.
chmod a-w "$APP"
out=$(php_run BORVEK_BPK_OLD="$OLD" "$PHP" "$APP/sys/rekey.sys" 2>/dev/null)
rc=$?
chmod u+w "$APP"
check "rekey yazamazsa hata" eval '[[ $rc -ne 0 && -z $out ]]'
check "rekey yazamazsa data.bpk değişmedi" eq "$(sha "$APP/data.bpk")" "$shipped"

# Like the till: -d options first, the shipped key as lower-case hex.
out=$(php_run BORVEK_BPK_OLD="$OLD" "$PHP" -d curl.cainfo=/dev/null -d openssl.cafile=/dev/null "$APP/sys/rekey.sys" 2>"$T/rekey.err")
rc=$?
NEW=$(tr -d '[:space:]' <<<"$out")
check "rekey çıkış kodu 0" eq "$rc" 0
check "rekey 64 onaltılık" matches "$NEW" '^[0-9a-f]{64}$'
check "rekey tek satır" eq "$(printf '%s\n' "$out" | wc -l)" 1
check "rekey yeni anahtar eskisi değil" eval '[[ $NEW != "$OLD" ]]'
check "rekey stderr anahtarsız" eval '! grep -qi -e "$OLD" -e "${NEW:-yok}" "$T/rekey.err"'
check "rekey data.bpk değişti" eval '[[ $(sha "$APP/data.bpk") != "$shipped" ]]'
check "rekey geçici dosya bırakmadı" eq "$(find "$APP" -maxdepth 1 -name '*.tmp' | wc -l)" 0
after=$(sha "$APP/data.bpk")
out=$(php_run BORVEK_BPK_OLD="$OLD" "$PHP" "$APP/sys/rekey.sys" 2>/dev/null)
rc=$?
check "eski anahtar artık açmıyor (rekey)" eval '[[ $rc -ne 0 && -z $out ]]'
check "ikinci rekey data.bpk değişmedi" eq "$(sha "$APP/data.bpk")" "$after"

# ------------------------------------------------------------------ PostgreSQL

# A cluster like the till's: its superuser's password is required for every connection, and the
# scripts get it as PGPASSWORD.
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$T/pw"
"$PG_BIN/initdb" -D "$PGDATA" -U postgres --auth=scram-sha-256 --pwfile="$T/pw" -E UTF8 --no-locale >"$T/initdb.log" 2>&1 ||
  fail "initdb"
export PGPASSWORD=$(cat "$T/pw")
rm -f "$T/pw"
"$PG_BIN/pg_ctl" start -D "$PGDATA" -l "$T/pg.log" -w -t 60 \
  -o "-p $PG_PORT -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off" >/dev/null ||
  fail "pg_ctl start"
PG_STARTED=1

# ------------------------------------------------------------------ init.sys

init() { php_run "$@" "$PHP" "$APP/sys/init.sys"; }
out=$(init 2>"$T/init.err")
rc=$?
check "init anahtarsız hata" eval '[[ $rc -ne 0 ]] && grep -q BORVEK_BPK_KEY "$T/init.err"'
out=$(init BORVEK_BPK_KEY="$OLD" 2>"$T/init.err")
rc=$?
check "init eski anahtarla hata" eval '[[ $rc -ne 0 ]] && grep -q "anahtar" "$T/init.err"'
check "init hatası anahtarı yazmaz" eval '! grep -qi "$OLD" "$T/init.err"'
unused=$(free_port 15500)
out=$(init BORVEK_BPK_KEY="$NEW" BORVEK_DB_PORT="$unused" 2>"$T/init.err")
rc=$?
check "init sunucusuz hata" eval '[[ $rc -ne 0 ]] && grep -q "bağlanılamadı" "$T/init.err"'
for pw in "" "yanlis-parola"; do
  out=$(init BORVEK_BPK_KEY="$NEW" PGPASSWORD="$pw" 2>"$T/init.err")
  rc=$?
  check "init parolasız/yanlış parolayla hata [$pw]" eval '[[ $rc -ne 0 ]] && grep -q "bağlanılamadı" "$T/init.err"'
done

export BORVEK_BPK_KEY=$NEW
for run in 1 2; do
  out=$(init 2>"$T/init.err")
  rc=$?
  check "init $run. çalıştırma" eq "$rc" 0
  check "init $run. stdout boş" eq "$out" ""
done
check "ürünler yüklendi" eq "$(psql_q -c 'SELECT count(*) FROM urunler WHERE aktif')" "$PRODUCTS"
check "şema sürümü" eq "$(psql_q -c 'SELECT surum FROM sema_surumu')" 2
check "Türkçe ad doğru kodlandı" eq "$(psql_q -c "SELECT ad FROM urunler WHERE kod = 'SLT-01'")" "Salatalık"

# A new catalogue in the same package: one product leaves, one price changes.
"$PHP" -r '
  require $argv[1] . "/sys/lib/Bpk.php";
  $c = json_decode(file_get_contents($argv[2]), true);
  $c["urunler"] = array_values(array_filter($c["urunler"], fn ($u) => $u["kod"] !== "ZYT-01"));
  foreach ($c["urunler"] as &$u) { if ($u["kod"] === "EKM-01") { $u["fiyat"] = "11.50"; } }
  Borvek\Bpk::writeAtomic($argv[3], Borvek\Bpk::seal(json_encode($c, JSON_UNESCAPED_UNICODE), hex2bin($argv[4])));
' "$APP" "$RES/catalog.json" "$T/data-yeni.bpk" "$NEW"
cp "$APP/data.bpk" "$T/data-asil.bpk"
cp "$T/data-yeni.bpk" "$APP/data.bpk"
check "init yeni katalog" init
check "çıkan ürün satıştan kalktı" eq "$(psql_q -c "SELECT aktif FROM urunler WHERE kod = 'ZYT-01'")" f
check "fiyat güncellendi" eq "$(psql_q -c "SELECT fiyat FROM urunler WHERE kod = 'EKM-01'")" 11.50
cp "$T/data-asil.bpk" "$APP/data.bpk"
check "init asıl katalog" init
check "ürün geri geldi" eq "$(psql_q -c "SELECT count(*) FROM urunler WHERE aktif")" "$PRODUCTS"
check "fiyat geri döndü" eq "$(psql_q -c "SELECT fiyat FROM urunler WHERE kod = 'EKM-01'")" 10.00

# From an empty server, two init.sys and a sync.sys at the same time.
"$PG_BIN/psql" -h 127.0.0.1 -p $PG_PORT -U postgres -d postgres -XAtq -c 'DROP DATABASE borvek' >/dev/null
init 2>"$T/init-a.err" & pa=$!
init 2>"$T/init-b.err" & pb=$!
php_run "$PHP" "$APP/sys/sync.sys" >"$T/sync-c.out" 2>"$T/sync-c.err" & pc=$!
wait $pa; ra=$?
wait $pb; rb=$?
wait $pc; rc=$?
check "eşzamanlı init A" eq "$ra" 0
check "eşzamanlı init B" eq "$rb" 0
check "eşzamanlı sync" eq "$rc $(cat "$T/sync-c.out" "$T/sync-c.err")" "0 $(cat "$T/sync-c.out")"
check "eşzamanlı sync tek satır" eq "$(wc -l <"$T/sync-c.out")" 1
check "eşzamanlı: ürünler bir kez" eq "$(psql_q -c 'SELECT count(*) FROM urunler')" "$PRODUCTS"

# ------------------------------------------------------------------ web servers

start_php() {
  (cd "$RES/php" && exec setsid env PHP_CLI_SERVER_WORKERS=2 "$PHP" -S "$1" -t "$APP" "$APP/sys/srv.sys") >"$T/$2.log" 2>&1 &
  GROUPS_+=($!)
}
start_php 127.0.0.1:$APP_PORT php
start_php 0.0.0.0:$LAN_PORT php-lan
wait_port $APP_PORT 20
wait_port $LAN_PORT 20

printf '9.9.9-surum-test' >"$APP/.surum"
mkdir -p "$APP/public/.gizli" && printf 'gizli-icerik' >"$APP/public/.gizli/x.txt"
# get URL: prints the status; the body is left in $T/body.
get() { curl -s --path-as-is -o "$T/body" -w '%{http_code}' "$@"; }
denied=(/sys/key.bin /sys/init.sys /sys/srv.sys /sys/rekey.sys /sys/lib/Db.php /data.bpk /.surum /%2e%73urum
  //sys/init.sys /public/../sys/init.sys /public/%2e%2e/sys/init.sys /sys%2finit.sys /%73ys/init.sys
  /./sys/init.sys /public/.gizli/x.txt /public/%2Egizli/x.txt /public/pos/%252e%252e/%252e%252e/sys/init.sys
  /DATA.BPK /Sys/init.sys /public/pos/index.php/../../../sys/init.sys)
for port in $APP_PORT $LAN_PORT; do
  for p in "${denied[@]}"; do
    code=$(get "http://127.0.0.1:$port$p")
    check "yönlendirici reddeder :$port $p" eval '[[ $code == 403 || $code == 404 ]]'
    check "içerik yok :$port $p" eval '! grep -q -e "<?php" -e "BPK1" -e "9.9.9-surum-test" -e "gizli-icerik" "$T/body" && ! cmp -s "$T/body" "$APP/sys/key.bin"'
  done
  check "logo sunulur :$port" eval '[[ $(get http://127.0.0.1:$port/public/shared/assets/logo/zenarteks-logo.webp) == 200 ]] && cmp -s "$T/body" "$APP/public/shared/assets/logo/zenarteks-logo.webp"'
  check "customer.html sunulur :$port" eval '[[ $(get http://127.0.0.1:$port/public/pos/customer.html) == 200 ]] && grep -q "Müşteri ekranı" "$T/body"'
  check "login.php :$port" eq "$(get http://127.0.0.1:$port/public/pos/login.php)" 200
done

# DNS rebinding: each server answers only to its own names with its own port (8090: 127.0.0.1 and
# localhost; 8095: the machine's addresses and names); anything else, a missing Host too, gets 421
# and exactly one line in that server's log.
me=$(uname -n)
lan_ip=$(hostname -I 2>/dev/null | awk '{print $1}') || true
[[ $lan_ip == *:* ]] && lan_ip="[$lan_ip]"
# port|Host (empty: none sent)|path
good_hosts=("$APP_PORT|127.0.0.1:$APP_PORT" "$APP_PORT|localhost:$APP_PORT" "$APP_PORT|LocalHost:$APP_PORT"
  "$LAN_PORT|127.0.0.1:$LAN_PORT" "$LAN_PORT|localhost:$LAN_PORT" "$LAN_PORT|[::1]:$LAN_PORT"
  "$LAN_PORT|$me:$LAN_PORT" "$LAN_PORT|$me.local:$LAN_PORT" ${lan_ip:+"$LAN_PORT|$lan_ip:$LAN_PORT"})
bad_hosts=("$APP_PORT|evil.example" "$APP_PORT|evil.example:$APP_PORT" "$APP_PORT|127.0.0.1" "$APP_PORT|127.0.0.1:$LAN_PORT"
  "$APP_PORT|127.0.0.2:$APP_PORT" "$APP_PORT|localhost.:$APP_PORT" "$APP_PORT|"
  "$LAN_PORT|evil.example" "$LAN_PORT|evil.example:$LAN_PORT" "$LAN_PORT|127.0.0.1:$APP_PORT" "$LAN_PORT|$me"
  "$LAN_PORT|$me.evil.example:$LAN_PORT" "$LAN_PORT|")
# host_get PORT HOST PATH: prints the status; the body is left in $T/body.
host_get() {
  if [[ -n $2 ]]; then get -H "Host: $2" "http://127.0.0.1:$1$3"; else get -0 -H 'Host:' "http://127.0.0.1:$1$3"; fi
}
refusals() { grep -c "tanınmayan Host başlığı reddedildi (421)" "$1"; }
for row in "${good_hosts[@]}"; do
  IFS='|' read -r port host <<<"$row"
  check "Host kabul :$port [$host] login.php" eq "$(host_get "$port" "$host" /public/pos/login.php)" 200
  check "Host kabul :$port [$host] customer.html" eq "$(host_get "$port" "$host" /public/pos/customer.html)" 200
done
for row in "${bad_hosts[@]}"; do
  IFS='|' read -r port host <<<"$row"
  log=$T/php.log
  [[ $port == "$LAN_PORT" ]] && log=$T/php-lan.log
  for path in /public/pos/login.php /public/shared/assets/logo/zenarteks-logo.webp /; do
    before=$(refusals "$log")
    check "Host reddedilir :$port [$host] $path" eq "$(host_get "$port" "$host" "$path")" 421
    check "Host reddi Türkçe :$port [$host] $path" eq "$(cat "$T/body")" "Bu sunucuya bu adla ulaşılmaz"
    check "Host reddi günlükte bir satır :$port [$host] $path" eq "$(($(refusals "$log") - before))" 1
  done
done
check "Host reddi satırı adı gösterir" has "$(cat "$T/php.log")" "8090 portunda tanınmayan Host başlığı reddedildi (421): evil.example:8090"

U=http://127.0.0.1:$APP_PORT/public/pos
JAR=$T/cookies
code=$(curl -s -D "$T/headers" -o "$T/body" -w '%{http_code}' "$U/login.php")
check "login GET 200" eq "$code" 200
check "login GET oturum açmaz" eval '! grep -qi "^set-cookie" "$T/headers"'
check "giriş yoksa satış ekranı login'e" eq "$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$U/index.php")" "303 $U/login.php"
check "boş adla giriş olmaz" eq "$(curl -s -c "$JAR" -b "$JAR" -o /dev/null -w '%{http_code}' --data-urlencode 'ad=   ' "$U/login.php")" 422
check "giriş" eq "$(curl -s -c "$JAR" -b "$JAR" -o /dev/null -w '%{http_code}' --data-urlencode 'ad=Ayşe <b>' "$U/login.php")" 303

code=$(curl -s -b "$JAR" -o "$T/index.html" -w '%{http_code}' "$U/index.php")
page=$(cat "$T/index.html")
check "satış ekranı 200" eq "$code" 200
check "kasiyer adı kaçışlı" has "$page" "Ayşe &lt;b&gt;"
check "kasiyer adı ham değil" hasnt "$page" "Ayşe <b>"
while IFS=$'\t' read -r kod ad; do
  check "ürün listede: $kod" has "$page" "$ad"
done < <("$PHP" -r 'foreach (json_decode(file_get_contents($argv[1]), true)["urunler"] as $u)
  echo $u["kod"], "\t", htmlspecialchars($u["ad"], ENT_QUOTES | ENT_HTML5, "UTF-8"), "\n";' "$RES/catalog.json")
check "ürün adı kaçışlı (&)" has "$page" "Tuz &amp; Baharat"
check "ürün adı ham değil (&)" hasnt "$page" "Tuz & Baharat"
check "bv-app-ver" has "$page" 'id="bv-app-ver"'
for s in "Terazi" "Müşteri ekranı" "Mini" "Nakit" "Kart"; do check "düğme: $s" has "$page" ">$s<"; done
check "dış kaynak yok" eval '! grep -Eiq "(src|href)=\"(https?:)?//" "$T/index.html"'
check "kasa oturumu ağda geçmez" eq "$(curl -s -b "$JAR" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$LAN_PORT/public/pos/index.php")" 303
check "PIN bağlantısı kasa ekranında" has "$page" 'href="kasiyerler.php"'

# ------------------------------------------------------------------ sales

# sale BODY [curl args...]: POSTs a sale as JSON; prints the status; answer in $T/sale.json.
sale() { local body=$1; shift; curl -s -o "$T/sale.json" -w '%{http_code}' -H 'Content-Type: application/json' --data-binary "$body" "$@" "$U/api.php?islem=satis"; }
U1=5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c01
S1='{"uuid":"'$U1'","odeme":"nakit","satirlar":[{"kod":"EKM-01","miktar":2},{"kod":"DMT-01","miktar":"1.255"}]}'
check "satış kaydedildi" eq "$(sale "$S1" -b "$JAR")" 200
check "satış toplamı sunucuda (2×10,00 + 1,255×34,90)" eq "$(json "$T/sale.json" toplam)" 63.80
check "satış yeni" eq "$(json "$T/sale.json" tekrar)" false
check "satış veritabanında" eq "$(psql_q -c "SELECT kasiyer || '|' || odeme || '|' || toplam || '|' || (SELECT count(*) FROM satis_satirlari l WHERE l.satis_id = s.id) FROM satislar s WHERE uuid = '$U1'")" "Ayşe <b>|nakit|63.80|2"
check "satır tutarı yuvarlandı" eq "$(psql_q -c "SELECT tutar FROM satis_satirlari WHERE urun_kod = 'DMT-01'")" 43.80
check "aynı satış yeniden gönderilince" eq "$(sale "$S1" -b "$JAR")" 200
check "tekrar işaretli" eq "$(json "$T/sale.json" tekrar)" true
check "satış bir kez" eq "$(psql_q -c 'SELECT count(*) FROM satislar')" 1

U2=5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c02
line() { echo '{"uuid":"'$U2'","odeme":"'${2:-kart}'","satirlar":['"$1"']}'; }
# name|status|body|curl extra: each is refused and stores nothing.
rejected=(
  "oturumsuz|401|$(line '{"kod":"EKM-01","miktar":1}')|nojar"
  "bilinmeyen ürün|422|$(line '{"kod":"YOK-99","miktar":1}')|"
  "bir satır bilinmiyorsa hiçbiri|422|$(line '{"kod":"EKM-01","miktar":1},{"kod":"YOK-98","miktar":1}')|"
  "adetli ürüne kesir|422|$(line '{"kod":"EKM-01","miktar":"1.5"}')|"
  "sıfır miktar|400|$(line '{"kod":"EKM-01","miktar":0}')|"
  "eksi miktar|400|$(line '{"kod":"DMT-01","miktar":-1}')|"
  "dört haneli kesir|400|$(line '{"kod":"DMT-01","miktar":"1.2345"}')|"
  "boş sepet|400|$(line '')|"
  "ödeme türü|400|$(line '{"kod":"EKM-01","miktar":1}' cek)|"
  "uuid bozuk|400|{\"uuid\":\"1; DROP TABLE satislar\",\"odeme\":\"nakit\",\"satirlar\":[{\"kod\":\"EKM-01\",\"miktar\":1}]}|"
  "JSON değil|400|{bozuk|"
  "form gövdesi|415|$(line '{"kod":"EKM-01","miktar":1}')|form"
)
for row in "${rejected[@]}"; do
  IFS='|' read -r name want body extra <<<"$row"
  case $extra in
    nojar) got=$(sale "$body") ;;
    form) got=$(curl -s -o "$T/sale.json" -w '%{http_code}' -b "$JAR" --data-urlencode "x=$body" "$U/api.php?islem=satis") ;;
    *) got=$(sale "$body" -b "$JAR") ;;
  esac
  check "reddedilir: $name" eq "$got" "$want"
  check "reddedilir: $name (Türkçe hata)" eval '[[ $(json "$T/sale.json" ok) == false && -n $(json "$T/sale.json" hata) ]]'
done
check "GET ile satış olmaz" eq "$(curl -s -o /dev/null -w '%{http_code}' -b "$JAR" "$U/api.php?islem=satis")" 405
check "reddedilenler kaydedilmedi" eq "$(psql_q -c 'SELECT count(*) FROM satislar')" 1
check "tablolar yerinde" eq "$(psql_q -c "SELECT to_regclass('satislar') IS NOT NULL")" t

# ------------------------------------------------------------------ cashier PINs

L=http://127.0.0.1:$LAN_PORT/public/pos
LJAR=$T/lan-cookies
# lan_login NAME [PIN]: a login from the shop's network; prints the status, the page in $T/body.
lan_login() { curl -s -c "$LJAR" -b "$LJAR" -o "$T/body" -w '%{http_code}' --data-urlencode "ad=$1" ${2+--data-urlencode "pin=$2"} "$L/login.php"; }
pin_form() { curl -s -b "$JAR" -o "$T/body" -w '%{http_code}' "$@" "$U/kasiyerler.php"; }
check "ağ giriş formu PIN sorar" eval '[[ $(get "$L/login.php") == 200 ]] && grep -q "name=\"pin\"" "$T/body"'
check "kasa giriş formu PIN sormaz" eval '[[ $(get "$U/login.php") == 200 ]] && ! grep -q "name=\"pin\"" "$T/body"'
check "PIN ekranı ağda yok" eq "$(curl -s -b "$JAR" -o /dev/null -w '%{http_code}' "$L/kasiyerler.php")" 404
check "PIN ekranı girişsiz açılmaz" eq "$(curl -s -o /dev/null -w '%{http_code}' "$U/kasiyerler.php")" 303
check "PIN'i olmayan kasiyer ağdan giremez" eq "$(lan_login 'Ayşe <b>' 123456)" 401
check "ağdan yalnız adla giriş olmaz" eq "$(lan_login 'Ayşe <b>')" 401
code=$(pin_form)
TOKEN=$(sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p' "$T/body" | head -n 1)
check "PIN ekranı oturumun jetonuyla" eval '[[ $code == 200 && ${#TOKEN} == 64 ]]'
# token|name|pin|again|status: refused, nothing stored
bad_pins=(
  "|Ayşe <b>|482915|482915|403"
  "${TOKEN:0:63}x|Ayşe <b>|482915|482915|403"
  "$TOKEN|Ayşe <b>|48291|48291|422"
  "$TOKEN|Ayşe <b>|48291a|48291a|422"
  "$TOKEN|Ayşe <b>|4829150000000|4829150000000|422"
  "$TOKEN|Ayşe <b>|482915|482916|422"
  "$TOKEN|   |482915|482915|422"
)
for row in "${bad_pins[@]}"; do
  IFS='|' read -r tok name pin again want <<<"$row"
  check "PIN reddedilir: $want [$name] $pin/$again jeton ${#tok}" eq "$(pin_form --data-urlencode "csrf=$tok" -d islem=ayarla \
    --data-urlencode "ad=$name" --data-urlencode "pin=$pin" --data-urlencode "pin2=$again")" "$want"
done
check "reddedilen PIN'ler kaydedilmedi" eq "$(psql_q -c 'SELECT count(*) FROM kasiyerler')" 0
check "PIN kaydedilir" eq "$(pin_form --data-urlencode "csrf=$TOKEN" -d islem=ayarla --data-urlencode 'ad=Ayşe <b>' -d pin=482915 -d pin2=482915)" 303
check "yalnız PIN özeti saklanır" eq "$(psql_q -c "SELECT ad || '|' || (pin_ozeti LIKE '\$2y\$%' AND pin_ozeti NOT LIKE '%482915%') FROM kasiyerler")" "Ayşe <b>|true"
check "PIN ekranı listeler (kaçışlı)" eval '[[ $(pin_form) == 200 ]] && grep -q "Ayşe &lt;b&gt;" "$T/body"'
for i in 1 2 3 4 5; do check "yanlış PIN $i" eq "$(lan_login 'Ayşe <b>' 111111)" 401; done
check "altıncı deneme doğru PIN'le de kilitli" eq "$(lan_login 'Ayşe <b>' 482915)" 429
check "kilitte Türkçe uyarı" eval 'grep -q "10 dakika sonra yeniden deneyin" "$T/body"'
check "denemeler veritabanında" eq "$(psql_q -c "SELECT count(*) FROM giris_denemeleri WHERE adres = '127.0.0.1' AND kasiyer = 'Ayşe <b>'")" 5
check "başka kasiyerin sayacı ayrı" eq "$(lan_login Zeynep 111111)" 401
# unknown names are refused like wrong PINs every time (their stand-in hash once failed on a NUL byte
# in about one try of sixteen)
unknown=""
for i in $(seq 1 100); do unknown+="$(lan_login "Bilinmeyen $i" 111111) "; done
check "bilinmeyen adlar hep 401" eq "$(tr ' ' '\n' <<<"$unknown" | grep -v '^$' | sort -u)" 401
psql_q -c "UPDATE giris_denemeleri SET zaman = zaman - interval '11 minutes'" >/dev/null
check "on dakika sonra doğru PIN'le giriş" eq "$(lan_login 'Ayşe <b>' 482915)" 303
check "başarılı giriş sayacı sıfırlar" eq "$(psql_q -c "SELECT count(*) FROM giris_denemeleri WHERE kasiyer = 'Ayşe <b>'")" 0
check "ağ oturumu satış ekranını açar" eq "$(curl -s -b "$LJAR" -o "$T/body" -w '%{http_code}' "$L/index.php")" 200
check "ağda PIN bağlantısı yok" eval '! grep -q "kasiyerler.php" "$T/body"'
check "ağ oturumuyla satış (garson terminali)" eq "$(curl -s -o "$T/sale.json" -w '%{http_code}' -b "$LJAR" -H 'Content-Type: application/json' \
  --data-binary '{"uuid":"5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c09","odeme":"kart","satirlar":[{"kod":"EKM-01","miktar":1}]}' "$L/api.php?islem=satis")" 200
psql_q -c "DELETE FROM satislar WHERE uuid = '5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c09'" >/dev/null
# Many addresses of the shop's network (here 127.0.0.x: the LAN server sees each as another client):
# 19 failures leave the cashier's login open, the 20th closes it for every address for ten
# minutes, logged once; the till's own screen still logs the cashier in.
from_addr() { curl -s --interface "127.0.0.$1" -o "$T/body" -w '%{http_code}' --data-urlencode "ad=$2" --data-urlencode "pin=$3" "$L/login.php"; }
for i in $(seq 0 18); do
  check "çok adresten yanlış PIN $i" eq "$(from_addr $((10 + i / 4)) 'Ayşe <b>' 111111)" 401
done
check "19 hatada giriş açık" eq "$(from_addr 20 'Ayşe <b>' 482915)" 303
check "20. hata" eq "$(from_addr 21 'Ayşe <b>' 111111)" 401
check "20 hatadan sonra doğru PIN'le de kilitli" eq "$(from_addr 22 'Ayşe <b>' 482915)|$(from_addr 23 'Ayşe <b>' 482915)" "429|429"
check "kasiyer kilidinde Türkçe uyarı" eval 'grep -q "10 dakika sonra yeniden deneyin" "$T/body"'
check "başka kasiyer kilitli değil" eq "$(from_addr 22 Zeynep 111111)" 401
check "kasiyer kilidi günlükte bir kez" eq "$(grep -c '"Ayşe <b>" kasiyerinin ağdan girişi 10 dakika kapatıldı: 10 dakikada 20 hatalı PIN, 6 adresten' "$T/php-lan.log")" 1
check "kasada adla giriş kilitten etkilenmez" eq "$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode 'ad=Ayşe <b>' "$U/login.php")" 303
psql_q -c "UPDATE giris_denemeleri SET zaman = zaman - interval '10 minutes 1 second'" >/dev/null
check "kilit on dakika sonra kalkar" eq "$(from_addr 23 'Ayşe <b>' 482915)" 303
check "PIN silinir" eq "$(pin_form --data-urlencode "csrf=$TOKEN" -d islem=sil --data-urlencode 'ad=Ayşe <b>')" 303
check "silinen PIN'le giriş olmaz" eq "$(lan_login 'Ayşe <b>' 482915)" 401

# ------------------------------------------------------------------ customer display state

ekran() { curl -s -o "$T/ekran.json" -w '%{http_code}' "$@" "$U/api.php?islem=ekran"; }
check "ekran durumu yazılır" eq "$(ekran -b "$JAR" -H 'Content-Type: application/json' --data-binary '{"satirlar":[{"ad":"Simit","miktar":"2 adet","tutar":"30,00 ₺"}],"toplam":"30,00 ₺"}')" 200
ekran -b "$JAR" >/dev/null
check "ekran durumu okunur" eq "$(json "$T/ekran.json" ekran.satirlar.0.ad)|$(json "$T/ekran.json" ekran.toplam)" "Simit|30,00 ₺"
check "ekran kapat yok" eq "$(json "$T/ekran.json" ekran.kapat)" 0
ekran >/dev/null
check "oturumsuz ekran boş" eq "$(json "$T/ekran.json" oturum)|$(json "$T/ekran.json" ekran)" "false|null"
check "oturumsuz ekran yazılamaz" eq "$(ekran -H 'Content-Type: application/json' --data-binary '{"satirlar":[]}')" 401
ekran -b "$JAR" -H 'Content-Type: application/json' --data-binary '{"satirlar":[],"kapat":true}' >/dev/null
ekran -b "$JAR" >/dev/null
check "ekran kapat isteği zamanlı" "$PHP" -r 'exit($argv[1] > 0 && $argv[1] <= $argv[2] ? 0 : 1);' \
  "$(json "$T/ekran.json" ekran.kapat)" "$(json "$T/ekran.json" simdi)"

# ------------------------------------------------------------------ scale set-up

terazi() { curl -s -o "$T/terazi.json" -w '%{http_code}' "$@" "$U/api.php?islem=terazi"; }
tpost() { terazi -b "$JAR" -H 'Content-Type: application/json' --data-binary "$1"; }
check "terazi ayarı yokken boş" eq "$(terazi -b "$JAR")|$(json "$T/terazi.json" terazi)" "200|null"
check "terazi ayarı oturumsuz okunmaz" eq "$(terazi)" 401
check "terazi ayarı oturumsuz yazılmaz" eq "$(terazi -H 'Content-Type: application/json' --data-binary '{"port":"/dev/ttyUSB0"}')" 401
# name|body|the field named in the error
bad_scale=(
  'port iki satır|{"port":"/dev/ttyUSB0\n"}|port'
  'hız metin|{"baud":"9600"}|hız'
  'hız sıfır|{"baud":0}|hız'
  'bilinmeyen hat biçimi|{"format":"7N1"}|hat biçimi'
  'istek metninde denetim karakteri|{"komut":"W\r"}|istek metni'
  'bağlantı metin|{"bagli":"true"}|bağlantı'
)
# Only a name the port list can give (/dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*): never a file the
# till writes to, a terminal of another program or a path that only starts like a port.
for port in "$APP/public/pos/login.php" /dev/pts/0 /dev/ttyUSB0/../x /dev/../dev/ttyUSB0 /dev/ttyUSB0/ /dev/ttyUSB \
  /dev/tty /dev/null "/dev/ttyS0 " ttyUSB0 /tmp/ttyUSB0 /dev/serial/by-id/usb-1a86-port0 /dev/ttyUSB0x '/dev/ttyUSB0\u0000'; do
  bad_scale+=("port $port|{\"port\":\"$port\"}|port")
done
# Printable ASCII and the escapes \n \r \t \xHH \\ only.
for req in '\u0000' '\u001b[2J' 'W\u007f' 'ağırlık' 'W\\q' 'W\\' '\\x4' '\\xZZ' '\\u0041' "$(printf 'P%.0s' {1..201})"; do
  bad_scale+=("istek ${req:0:20}|{\"komut\":\"$req\"}|istek metni")
done
for row in "${bad_scale[@]}"; do
  IFS='|' read -r name body field <<<"$row"
  check "terazi ayarı reddedilir: $name" eq "$(tpost "$body")|$(json "$T/terazi.json" hata)" "400|Terazi ayarı geçersiz: $field"
done
# The set-up is made on the till itself: a PIN session of the shop's network may read it, never set it.
attack='{"port":"'$APP'/public/pos/login.php","baud":9600,"komut":"<?php system('"'id'"'); ?>","bagli":true}'
for body in "$attack" '{"port":"/dev/ttyUSB0","bagli":true}'; do
  check "terazi ayarı ağdan yazılmaz: $body" eq "$(curl -s -o "$T/terazi.json" -w '%{http_code}' -b "$LJAR" -H 'Content-Type: application/json' \
    --data-binary "$body" "$L/api.php?islem=terazi")|$(json "$T/terazi.json" hata)" "403|Terazi ayarı yalnızca kasanın kendi ekranından değiştirilebilir"
done
check "terazi ayarı ağdan okunur" eq "$(curl -s -o "$T/terazi.json" -w '%{http_code}' -b "$LJAR" "$L/api.php?islem=terazi")" 200
check "saldırı ayarı kasada da reddedilir" eq "$(tpost "$attack")|$(json "$T/terazi.json" hata)" "400|Terazi ayarı geçersiz: port"
check "reddedilen terazi ayarları kaydedilmedi" eq "$(psql_q -c "SELECT count(*) FROM ayarlar WHERE anahtar = 'terazi'")" 0
check "bütün kaçışlar ve ACM portu" eq "$(tpost '{"port":"/dev/ttyACM0","komut":"\\x05W\\r\\n\\t\\\\ ~"}')|$(json "$T/terazi.json" terazi.komut)" '200|\x05W\r\n\t\\ ~'
check "boş port (bağlantısız ayar)" eq "$(tpost '{"port":"","bagli":false}')" 200
check "terazi ayarı yazılır" eq "$(tpost '{"port":"/dev/ttyUSB0","baud":4800,"format":"7E1","komut":" W\\r ","bagli":true}')" 200
terazi -b "$JAR" >/dev/null
check "terazi ayarı okunur" eq "$(json "$T/terazi.json" terazi.port)|$(json "$T/terazi.json" terazi.baud)|$(json "$T/terazi.json" terazi.format)|$(json "$T/terazi.json" terazi.komut)|$(json "$T/terazi.json" terazi.bagli)" "/dev/ttyUSB0|4800|7E1| W\\r |true"
check "eksik alanlar varsayılan" eq "$(tpost '{"port":"/dev/ttyS0"}')|$(json "$T/terazi.json" terazi.baud)|$(json "$T/terazi.json" terazi.format)|$(json "$T/terazi.json" terazi.bagli)" "200|9600||false"
psql_q -c "DELETE FROM ayarlar WHERE anahtar = 'terazi'" >/dev/null  # the page tests start without a set-up

# ------------------------------------------------------------------ sync.sys

sync_run() { php_run "$@" "$PHP" -d curl.cainfo=/etc/ssl/certs/ca-certificates.crt -d openssl.cafile=/etc/ssl/certs/ca-certificates.crt "$APP/sys/sync.sys"; }
setting() { printf "INSERT INTO ayarlar (anahtar, deger) VALUES (:'k', :'v') ON CONFLICT (anahtar) DO UPDATE SET deger = EXCLUDED.deger;\n" | psql_q -v k="$1" -v v="$2" >/dev/null; }
out=$(sync_run 2>"$T/sync.err")
rc=$?
check "sync adres yok: kod 0" eq "$rc" 0
check "sync adres yok: tek satır" eq "$(printf '%s\n' "$out" | wc -l)" 1
check "sync bekleyen satışı sayar" eq "$out" "1 satış bekliyor; senkron adresi ayarlı değil"

RECV=$T/recv
mkdir -p "$RECV"
cat >"$RECV/recv.php" <<'EOF'
<?php
file_put_contents(__DIR__ . '/body.json', file_get_contents('php://input'));
file_put_contents(__DIR__ . '/auth.txt', $_SERVER['HTTP_AUTHORIZATION'] ?? '');
file_put_contents(__DIR__ . '/hits', "x", FILE_APPEND);
http_response_code((int) trim((string) file_get_contents(__DIR__ . '/code')));
header('Content-Type: application/json');
echo '{"ok":true}';
EOF
RP=$(free_port 18097)
(cd "$RECV" && exec "$PHP" -S "127.0.0.1:$RP" "$RECV/recv.php") >"$T/recv.log" 2>&1 &
PIDS+=($!)
wait_port "$RP" 20
TOKEN=gizli-anahtar-7f3a91
setting senkron_adresi "http://127.0.0.1:$RP/satis"
setting senkron_anahtari "$TOKEN"

echo 500 >"$RECV/code"
out=$(sync_run 2>"$T/sync.err")
rc=$?
check "sync sunucu 500: kod 1" eq "$rc" 1
check "sync sunucu 500: özet" eq "$out" "1 satış gönderilemedi: sunucu 500 yanıtı verdi"
check "sync 500 sonrası satış bekliyor" eq "$(psql_q -c 'SELECT count(*) FROM satislar WHERE senkronlandi IS NULL')" 1

echo 200 >"$RECV/code"
out=$(sync_run 2>"$T/sync.err")
rc=$?
check "sync gönderir: kod 0" eq "$rc" 0
check "sync gönderir: özet" eq "$out" "1 satış gönderildi"
check "sync anahtarı yazmaz" eval '! grep -q "$TOKEN" <<<"$out" && ! grep -q "$TOKEN" "$T/sync.err"'
check "sync adresi yazmaz" hasnt "$out" "127.0.0.1:$RP"
check "alıcı anahtarı aldı" eq "$(cat "$RECV/auth.txt")" "Bearer $TOKEN"
check "alıcı satışı aldı" eq "$(json "$RECV/body.json" satislar.0.uuid)|$(json "$RECV/body.json" satislar.0.toplam)|$(json "$RECV/body.json" satislar.0.satirlar.1.miktar)" "$U1|63.80|1.255"
check "satış senkronlandı" eq "$(psql_q -c 'SELECT count(*) FROM satislar WHERE senkronlandi IS NULL')" 0
out=$(sync_run 2>/dev/null)
check "sync bekleyen yok" eq "$out" "bekleyen satış yok"

# Refused before anything is sent: the key never crosses a network in the clear,
# and only http(s) addresses are used. 0.0.0.0 is this machine, so a fault would
# still stay local.
check "yeni satış" eq "$(sale '{"uuid":"5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c03","odeme":"kart","satirlar":[{"kod":"SMT-01","miktar":1}]}' -b "$JAR")" 200
hits=$(wc -c <"$RECV/hits")
bad_targets=(
  "http://0.0.0.0:$RP/satis|$TOKEN|1 satış bekliyor; senkron anahtarı yalnızca https adresine gönderilir"
  "ftp://127.0.0.1:$RP/satis||1 satış bekliyor; senkron adresi geçersiz (http ya da https olmalı)"
  "127.0.0.1:$RP||1 satış bekliyor; senkron adresi geçersiz (http ya da https olmalı)"
)
for row in "${bad_targets[@]}"; do
  IFS='|' read -r url tok want <<<"$row"
  setting senkron_adresi "$url"
  setting senkron_anahtari "$tok"
  out=$(sync_run 2>/dev/null)
  rc=$?
  check "sync reddeder: $url" eq "$rc|$out" "1|$want"
done
check "reddedilen adreslere gönderim yok" eq "$(wc -c <"$RECV/hits")" "$hits"

# ------------------------------------------------------------------ the pages in a real web view

PY=/usr/bin/python3
if command -v xvfb-run >/dev/null && "$PY" -c 'import gi; gi.require_version("WebKit2", "4.1"); from gi.repository import WebKit2' 2>/dev/null; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "$PY" "$SRC/tests/scripts/app-page.py" \
    "http://127.0.0.1:$APP_PORT" "$RES/borvek-loading.js" "$RES/zenarteks-logo.webp" >"$T/page.log" 2>&1
  rc=$?
  grep -E '^(FAIL|sayfa)' "$T/page.log"
  check "sayfa denetimleri (WebKitGTK)" eq "$rc" 0
  check "tarayıcıdan satışlar (bekletilen dahil)" eq "$(psql_q -c "SELECT string_agg(toplam::text, ',' ORDER BY toplam) FROM satislar WHERE kasiyer = 'Zeynep'")" "17.50,20.00,63.80"
else
  echo "not: WebKitGTK sayfa denetimleri atlandı (xvfb, python3-gi, gir1.2-webkit2-4.1 yok)"
fi

# ------------------------------------------------------------------ logout

check "çıkış 200" eq "$(curl -s -b "$JAR" -c "$JAR" -o "$T/body" -w '%{http_code}' "$U/login.php?logout=1")" 200
check "çıkış formu gösterir" eval 'grep -q "Çıkış yapıldı" "$T/body" && grep -q "name=\"ad\"" "$T/body"'
check "çıkıştan sonra satış ekranı login'e" eq "$(curl -s -b "$JAR" -o /dev/null -w '%{http_code}' "$U/index.php")" 303
check "çıkış oturumsuz da 200" eq "$(curl -s -o /dev/null -w '%{http_code}' "$U/login.php?logout=1")" 200

# ------------------------------------------------------------------ agent

AG=$T/agent
mkdir -p "$AG"
cp "$RES/agent/borvek-agent.js" "$AG/"
check "agent ayarı 127.0.0.1:8631" eq "$("$NODE" -e 'const c = require(process.argv[1]); console.log(c.host + ":" + c.port)' "$RES/agent/borvek-agent.json")" "127.0.0.1:8631"
AP=$(free_port 18631)
"$NODE" -e 'const c = require(process.argv[1]); c.port = +process.argv[2]; console.log(JSON.stringify(c))' \
  "$RES/agent/borvek-agent.json" "$AP" >"$AG/borvek-agent.json"
(cd "$AG" && exec "$NODE" "$AG/borvek-agent.js") >"$T/agent.log" 2>&1 &
apid=$!
PIDS+=($apid)
wait_port "$AP" 20
check "agent /health" eq "$(curl -s -o "$T/health.json" -w '%{http_code}' "http://127.0.0.1:$AP/health")" 200
check "agent ok:true" eq "$(json "$T/health.json" ok)" true
check "agent POST /health 405" eq "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$AP/health")" 405
check "agent bilinmeyen yol 404" eq "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$AP/yok?anahtar=gizli")" 404
kill -TERM "$apid"
wait_gone "$apid" 10
wait "$apid"
check "agent SIGTERM ile 0" eq "$?" 0
log=$(cat "$T/agent.log")
check "agent başlangıç satırı" has "$log" "başladı: http://127.0.0.1:$AP"
check "agent istek satırı" has "$log" "istek: GET /health 200"
check "agent sorgu metnini yazmaz" hasnt "$log" "gizli"
check "agent durdu satırı" has "$log" "durdu"
printf '{"port": "sekiz"}' >"$AG/borvek-agent.json"
(cd "$AG" && "$NODE" "$AG/borvek-agent.js") >/dev/null 2>"$T/agent-bad.err"
rc=$?
check "agent bozuk ayarla 1" eval '[[ $rc -eq 1 ]] && grep -q "port" "$T/agent-bad.err"'

# ------------------------------------------------------------------ database down

"$PG_BIN/pg_ctl" stop -D "$PGDATA" -m fast -w -t 30 >/dev/null && PG_STARTED=0
check "veritabanı yokken login.php 200" eq "$(curl -s -o /dev/null -w '%{http_code}' "$U/login.php")" 200
check "veritabanı yokken ağ girişi 503" eq "$(lan_login Zeynep 123456)" 503
curl -s -c "$JAR" -b "$JAR" -o /dev/null --data-urlencode 'ad=Mehmet' "$U/login.php"
check "veritabanı yokken satış ekranı 503" eq "$(curl -s -b "$JAR" -o "$T/body" -w '%{http_code}' "$U/index.php")" 503
check "veritabanı yokken Türkçe uyarı" eval 'grep -q "Veritabanına ulaşılamıyor" "$T/body"'
check "veritabanı yokken satış 503 (kasada bekler)" eq "$(sale '{"uuid":"5f0c6a52-7d1e-4c39-9a55-2d8f0e6b1c04","odeme":"kart","satirlar":[{"kod":"SMT-01","miktar":1}]}' -b "$JAR")" 503
out=$(sync_run 2>/dev/null)
check "veritabanı yokken sync" eq "$?|$out" "1|senkron yapılamadı: veritabanına bağlanılamadı"
check "veritabanı yokken init hata" eval '! init 2>/dev/null'

# ------------------------------------------------------------------ result

check "sunucu günlüklerinde PHP uyarısı yok" eval '! grep -hE "(Warning|Notice|Deprecated|Fatal error|Parse error): " "$T/php.log" "$T/php-lan.log"'

if ((${#FAILS[@]})); then
  echo "${#FAILS[@]} / $CHECKS denetim başarısız:" >&2
  printf '  %s\n' "${FAILS[@]}" >&2
  exit 1
fi
echo "tamam: $CHECKS denetim"
exit 0
