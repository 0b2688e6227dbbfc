# Helpers shared by the end-to-end tests whose test pages report to a result collector (after
# lib/e2e.sh): the results file, free ports.
# shellcheck shell=bash

RESULTS=$E2E_ROOT/results.txt
: >"$RESULTS"

fail_results() { echo "--- sonuçlar ---" >&2; cat "$RESULTS" >&2; fail "$@"; }

# A free TCP port of the loopback address.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    port_closed "$p" && { echo "$p"; return; }
  done
}
