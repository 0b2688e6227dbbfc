# Shared by the benchmarks that start the whole till: its orderly end and what it leaves.
# shellcheck shell=bash

# Ends the till (TERM, then waits up to 30 s), the sample collector, the bundle's PHP servers, the
# agent and the database cluster, then removes the benchmark's folder.
# uses: till collector bundle data root
end_till() {
  set +e
  [ -n "$till" ] && kill -TERM "$till" 2>/dev/null && for _ in $(seq 150); do kill -0 "$till" 2>/dev/null || break; sleep 0.2; done
  [ -n "$collector" ] && kill "$collector" 2>/dev/null
  pkill -f "^$bundle/resources/php/php " 2>/dev/null
  pkill -f "$data/agent/borvek-agent.js" 2>/dev/null
  [ -f "$data/pgdata/postmaster.pid" ] && "$bundle/resources/pgsql/bin/pg_ctl" stop -D "$data/pgdata" -m fast -w >/dev/null 2>&1
  rm -rf "$root"
}
