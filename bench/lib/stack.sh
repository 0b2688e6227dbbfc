# Shared by the benchmarks (sourced; not a benchmark itself).
# shellcheck shell=bash

# start_stack_by_hand RES DATA KEY ADDRESS...: the till's database server, then a PHP web server on
# each ADDRESS (host:port) behind the application's router, started the way the till starts them;
# RES is the bundle's resources, DATA the data folder, KEY the package key; the database password
# comes from the Secret Service, as the till hands it to its servers.
start_stack_by_hand() {
  local res=$1 data=$2 key=$3 address
  shift 3
  "$res/pgsql/bin/pg_ctl" start -D "$data/pgdata" -l "$data/pg.log" -w -t 90 \
    -o "-p 5437 -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off" >/dev/null || return 1
  for address in "$@"; do
    (cd "$res/php" && PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) \
      BORVEK_BPK_KEY=$key PHPRC=$res/php BORVEK_DB_HOST=127.0.0.1 BORVEK_DB_PORT=5437 \
      BORVEK_PG_BIN=$res/pgsql/bin PGCLIENTENCODING=UTF8 PHP_CLI_SERVER_WORKERS=2 \
      exec "$res/php/php" -S "$address" -t "$data/app" "$data/app/sys/srv.sys" >/dev/null 2>&1) &
  done
}
