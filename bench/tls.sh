#!/usr/bin/env bash
# Cost of the database's TLS on a sale: the same sales web server started twice by hand on one
# cluster, once checking the cluster's key (verify-full, channel binding: what the till does) and
# once connecting without TLS; sales go to both in alternating rounds (each web worker keeps its
# connection, as the till's do). Goal: a sale with TLS at most 1.15x the time of one without.
set -euo pipefail
: "${RARE_BUNDLE:?run through scripts/bench.sh}"
SALES=${SALES:-400}
ROUNDS=${ROUNDS:-8}
res=$RARE_BUNDLE/resources
. "$(dirname "$0")/lib/stack.sh"
if { exec 9>>/tmp/rare-e2e.lock; } 2>/dev/null; then flock 9; fi

bench_data_folder

# the till makes the data folder, the cluster and its key once
"$RARE_BUNDLE/bin/borvek-rare" --arkaplan >/dev/null 2>&1 &
till=$!
end=$((SECONDS + 300))
until grep -q '8090 hazır' "$data/error.log" 2>/dev/null; do
  [ $SECONDS -lt $end ] || { echo "kasa açılmadı" >&2; exit 1; }
  sleep 0.2
done
stop_all

key=$(secret-tool lookup service com.zenarteks.borvekkasa account bpack)
start_stack_by_hand "$res" "$data" "$key"
start_web_by_hand "$res" "$data" "$key" 127.0.0.1:8190 1
start_web_by_hand "$res" "$data" "$key" 127.0.0.1:8191 0

python3 - "$SALES" "$ROUNDS" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse, uuid

sales, rounds = int(sys.argv[1]), int(sys.argv[2])
ports = {"TLS": 8190, "TLS'siz": 8191}

def request(port, method, path, body=None, headers=None):
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request(method, path, body, headers or {})
            r = c.getresponse()
            data = r.read()
            c.close()
            return r, data
        except OSError:
            time.sleep(0.1)
    raise SystemExit("sunucu %d yanıt vermiyor" % port)

cookies = {}
for name, port in ports.items():
    r, _ = request(port, "POST", "/public/pos/login.php", urllib.parse.urlencode({"ad": "Olcum"}),
                   {"Content-Type": "application/x-www-form-urlencoded"})
    cookies[name] = r.getheader("Set-Cookie").split(";")[0]

def sale(name):
    body = json.dumps({"uuid": str(uuid.uuid4()), "odeme": "nakit", "satirlar": [{"kod": "EKM-01", "miktar": 1}]})
    t = time.perf_counter()
    r, data = request(ports[name], "POST", "/public/pos/api.php?islem=satis", body,
                      {"Content-Type": "application/json", "Cookie": cookies[name]})
    took = time.perf_counter() - t
    if r.status != 200:
        raise SystemExit("satış alınmadı (%s): %s" % (name, data[:200]))
    return took

for name in ports:  # warm-up: both servers have run every path once
    for _ in range(20):
        sale(name)
times = {name: [] for name in ports}
per_round = max(1, sales // rounds)
for _ in range(rounds):
    for name in ports:
        times[name] += [sale(name) for _ in range(per_round)]
med = {name: statistics.median(v) * 1000 for name, v in times.items()}
for name, v in med.items():
    print("satış isteği, %-8s (medyan %d): %.2f ms" % (name, len(times[name]), v))
print("oran TLS / TLS'siz               : %.2fx  (hedef <= 1.15x)" % (med["TLS"] / med["TLS'siz"]))
PY
