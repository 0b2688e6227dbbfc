# Shared by the benchmarks (sourced; not a benchmark itself).
# shellcheck shell=bash

# start_stack_by_hand RES DATA KEY ADDRESS...: the till's database server, then a PHP web server on
# each ADDRESS (host:port) behind the application's router, started the way the till starts them;
# RES is the bundle's resources, DATA the data folder, KEY the package key; the database password
# comes from the Secret Service, as the till hands it to its servers. The cluster speaks TLS with the
# key the till made for it, and the web servers check it as the till's do (DB_TLS=0: they connect
# without TLS, for comparison).
start_stack_by_hand() {
  local res=$1 data=$2 key=$3 address
  shift 3
  "$res/pgsql/bin/pg_ctl" start -D "$data/pgdata" -l "$data/pg.log" -w -t 90 \
    -o "-p 5437 -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off -c ssl=on -c ssl_cert_file='borvek-sunucu.crt' -c ssl_key_file='borvek-sunucu.key'" >/dev/null || return 1
  for address in "$@"; do
    start_web_by_hand "$res" "$data" "$key" "$address" "${DB_TLS:-1}"
  done
}

# start_web_by_hand RES DATA KEY ADDRESS TLS: one PHP web server as the till starts it, its database
# connections checked with the cluster's authority (TLS 1) or without TLS (TLS 0).
start_web_by_hand() {
  local res=$1 data=$2 key=$3 address=$4 tls=()
  if [ "$5" = 1 ]; then
    tls=(PGSSLMODE=verify-full PGSSLROOTCERT="$data/pgdata/borvek-ca.crt" PGCHANNELBINDING=require)
  else
    tls=(PGSSLMODE=disable)
  fi
  (cd "$res/php" && exec env PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" \
    BORVEK_BPK_KEY="$key" PHPRC="$res/php" BORVEK_DB_HOST=127.0.0.1 BORVEK_DB_PORT=5437 \
    BORVEK_PG_BIN="$res/pgsql/bin" PGCLIENTENCODING=UTF8 PHP_CLI_SERVER_WORKERS=2 "${tls[@]}" \
    "$res/php/php" -S "$address" -t "$data/app" "$data/app/sys/srv.sys" >/dev/null 2>&1) &
}

# bench_data_folder: a data folder of the benchmark's own ($root, $data), the till's process in
# $till, and stop_all, which stops the till and whatever it or start_stack_by_hand started; all of it
# goes when the benchmark ends. Needs $res (the bundle's resources).
bench_data_folder() {
  root=$(mktemp -d /tmp/rare-bench-XXXXXX)
  export XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
  data=$XDG_DATA_HOME/BorvekRare
  till=
  trap 'stop_all; pkill -f "$data/agent/borvek-agent.js"; rm -rf "$root"' EXIT
}
stop_all() {
  set +e
  [ -n "$till" ] && kill -TERM "$till" 2>/dev/null && while kill -0 "$till" 2>/dev/null; do sleep 0.05; done
  till=
  pkill -f "^$res/php/php " 2>/dev/null
  [ -f "$data/pgdata/postmaster.pid" ] && "$res/pgsql/bin/pg_ctl" stop -D "$data/pgdata" -m fast -w >/dev/null 2>&1
  set -e
}
