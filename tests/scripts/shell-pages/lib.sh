# Helpers of the web shell's end-to-end tests (after lib/e2e.sh): a result collector for the
# test pages, a private copy of the bundle, the test pages in the installed application copy.
# shellcheck shell=bash

PAGES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$PAGES/../lib/pages.sh"
COLLECTOR_PID=

trap 'set +e; [ -n "$COLLECTOR_PID" ] && kill "$COLLECTOR_PID" 2>/dev/null; cleanup' EXIT

# The collector: serves the test pages from a folder of its own (another origin than the sales
# server) and appends every POSTed body to $RESULTS.
start_collector() {
  local www=$E2E_ROOT/www
  mkdir -p "$www"
  cp "$PAGES"/*.html "$PAGES"/*.js "$PAGES"/router.php "$www/"
  COLLECTOR_PORT=$(free_port)
  RESULTS=$RESULTS php -S "127.0.0.1:$COLLECTOR_PORT" -t "$www" "$www/router.php" >"$E2E_ROOT/collector.log" 2>&1 &
  COLLECTOR_PID=$!
  wait_port "$COLLECTOR_PORT" 10
}

# Runs the till from a copy of the bundle that the test may change.
use_bundle_copy() {
  cp -a "$RARE_BUNDLE" "$E2E_ROOT/BorvekRare.app"
  RARE_BUNDLE=$E2E_ROOT/BorvekRare.app
  RARE_BIN=$RARE_BUNDLE/bin/borvek-rare
}

# The test pages in the installed application copy; its entry page leads to ENTRY.
install_test_pages() {
  [ -f "$DATA/app/public/pos/index.php" ] || fail "uygulama kopyası yok"
  mkdir -p "$DATA/app/public/test"
  cp "$PAGES"/*.html "$PAGES"/*.js "$PAGES"/csp.php "$DATA/app/public/test/"
  sed "s#__RESULTS__#$RESULTS#" "$PAGES/r.php" >"$DATA/app/public/test/r.php"
  printf '<?php\nheader("Location: /public/test/%s?c=%s", true, 302);\n' "$1" "$COLLECTOR_PORT" \
    >"$DATA/app/public/pos/index.php"
}

has_result() { grep -q "^$(printf '%s' "$1" | sed 's/[.[\*^$]/\\&/g')	" "$RESULTS"; }

# wait_result NAME [SECONDS]
wait_result() {
  local end=$((SECONDS + ${2:-30}))
  until has_result "$1"; do
    [ $SECONDS -lt $end ] || fail_results "sonuç gelmedi: $1"
    sleep 0.2
  done
}

# wait_result_value NAME VALUE [SECONDS]: an "ok" result with exactly this value
wait_result_value() {
  local end=$((SECONDS + ${3:-30}))
  until grep -Fxq "$1	ok	$2" "$RESULTS"; do
    [ $SECONDS -lt $end ] || fail_results "sonuç gelmedi: $1 = $2"
    sleep 0.2
  done
}

# expect_result NAME STATUS VALUE: exactly this line was reported
expect_result() {
  wait_result "$1" 5
  grep -Fxq "$1	$2	$3" "$RESULTS" || fail_results "beklenen: $1 $2 $3; gelen: $(grep -F "$1	" "$RESULTS" | head -3)"
}

# expect_result_re NAME STATUS REGEX
expect_result_re() {
  wait_result "$1" 5
  grep -F "$1	$2	" "$RESULTS" | cut -f3- | grep -Eqx -- "$3" ||
    fail_results "beklenen: $1 $2 /$3/; gelen: $(grep -F "$1	" "$RESULTS" | head -3)"
}

# The till's visible main window.
main_window() {
  local w
  w=$(till_windows --onlyvisible --name '^Borvek Rare$' | head -n 1)
  [ -n "$w" ] || fail "görünür kasa penceresi yok"
  echo "$w"
}

wait_visible() {
  local end=$((SECONDS + ${1:-30}))
  until [ -n "$(till_windows --onlyvisible --name '^Borvek Rare$')" ]; do
    [ $SECONDS -lt $end ] || fail "kasa penceresi görünmedi"
    sleep 0.2
  done
}

wait_hidden() {
  local end=$((SECONDS + ${1:-30}))
  while [ -n "$(till_windows --onlyvisible)" ]; do
    [ $SECONDS -lt $end ] || fail "kasa penceresi gizlenmedi"
    sleep 0.2
  done
}
