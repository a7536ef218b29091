#!/usr/bin/env bash
# The Make lane under load: the real application (the window tests' harness in its "drive" mode,
# which is the application as it is in all else, its page driven through the page's own command
# transport) under a virtual X server, against the simulated exchange over loopback. For each rate
# a fresh home, exchange and application: signed in, BTC open to custom quotes, the lane configured
# (automatic mode, up to 100 live quotes) with a policy and a subscription to BTC digitals, taken
# live; then BTC digitals (size 1, 10 USD payout, 20 minutes out) routed at the fixed rate with
# WINDOW s quote windows (15 by default) for SECONDS, the simulated requesters accepting none, and
# RACES requests cancelled by their requester just as an update of our quote on them arrives; then
# QUIET seconds without offers (with windows longer than that, the quotes stay live through it: the
# cost of holding them while the market ticks). Run by hand (not by the tests); needs a test build:
#   bench/make_load.sh [--rates=6,60,300] [--seconds=180] [--quiet=60] [--races=3] [--window=15] [BUILD_DIR]
# Prints, per rate, the machine's load average before the run, then offers, quoted, missed, the
# latency from an offer's creation to our first quote's arrival at the exchange (median, p95, max,
# from the exchange's own stamps), the application's CPU in % of one core, durable writes
# (renames into the Make folder) and HTTP requests a second, the CPU and HTTP requests a second of
# the quiet time with the quotes live then, updates per quoted RFQ, the races
# that happened, the notice the lane last pushed, and the application's resident memory at the first
# offer, at its peak and after the quiet time. MAKE_LOAD_APP names a program to start in the
# harness's place (one that runs it under a profiler, say; the figures of memory and CPU are then
# that program's). The arguments are read without shifting them: the
# script runs itself again for each rate, under the X server.
rates=6,60,300 seconds=180 quiet=60 races=3 quote_window=15 build_dir=build one_rate=""
for arg in "$@"; do
  case "$arg" in
    --rates=*) rates="${arg#--rates=}" ;;
    --seconds=*) seconds="${arg#--seconds=}" ;;
    --quiet=*) quiet="${arg#--quiet=}" ;;
    --races=*) races="${arg#--races=}" ;;
    --window=*) quote_window="${arg#--window=}" ;;
    --one-rate=*) one_rate="${arg#--one-rate=}" ;;
    *) build_dir="$arg" ;;
  esac
done
for value in "$seconds" "$quiet" "$races" "$quote_window" ${rates//,/ }; do
  [[ "$value" =~ ^[0-9]+$ ]] ||
    { echo "Rates, seconds, quiet, races and window are whole numbers (rates a comma-separated list)." >&2; exit 2; }
done
bench_dir="$(cd "$(dirname "$0")" && pwd)"

if [[ -z "$one_rate" ]]; then
  set -uo pipefail
  build="$(cd "$build_dir" && pwd)" || exit 2
  [[ -x "$build/tests/window_harness" && -x "$build/tests/x11_probe" ]] ||
    { echo "No test build in $build (the window harness and x11_probe are needed)." >&2; exit 2; }
  results="$(mktemp)" errors="$(mktemp)"
  trap 'rm -f "$results" "$errors"' EXIT
  echo "The machine may be shared: other work running at the same time weighs on every figure."
  for rate in ${rates//,/ }; do
    load="$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$rate offers a minute for $seconds s, then $quiet s quiet (load average before: $load) ..."
    if line=$(bash "$0" --one-rate="$rate" --seconds="$seconds" --quiet="$quiet" --races="$races" --window="$quote_window" "$build" \
        2>"$errors" | tail -n 1) && [[ "$line" == "{"* ]]; then
      /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.argv[1]); v["load"] = sys.argv[2]; print(json.dumps(v))' \
        "$line" "$load" >>"$results"
    else
      echo "  the run failed: $(tail -n 5 "$errors")"
    fi
  done
  /usr/bin/python3 - "$results" <<'TABLE'
import json, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
def ms(v):
    return "-" if v is None else f"{v / 1000:.2f} s"
rows = [("rate (offers/min)", lambda r: f"{r['rate']:g}"), ("load average before", lambda r: r["load"]),
        ("offers", lambda r: r["offers"]), ("quoted", lambda r: f"{r['quoted']} ({100 * r['quoted'] / max(1, r['offers']):.1f} %)"),
        ("missed", lambda r: r["missed"]),
        ("latency median / p95 / max", lambda r: " / ".join(ms(r["latency_ms"][k]) for k in ("median", "p95", "max"))),
        ("CPU (% of one core)", lambda r: r["cpu_percent"]),
        ("durable writes/s", lambda r: f"{r['durable_writes_per_s']}{' (inotify overflowed)' if r['inotify_overflowed'] else ''}"),
        ("HTTP requests/s", lambda r: r["http_per_s"]),
        ("quiet: CPU (% of one core), HTTP requests/s", lambda r: f"{r['quiet_cpu_percent']}, {r['quiet_http_per_s']}"),
        ("updates per quoted RFQ", lambda r: r["updates_per_quoted"]),
        ("races (closed under an update)", lambda r: f"{r['races']} of {r['races_armed']} armed"),
        ("lane at the end", lambda r: r.get("lane", "-")),
        ("RSS start -> peak -> after quiet (MiB)",
         lambda r: f"{r['rss_mib']['start']} -> {r['rss_mib']['peak']} -> {r['rss_mib']['after_quiet']}")]
if not runs:
    sys.exit("no run finished")
width = max(len(name) for name, _ in rows)
for name, cell in rows:
    print(f"{name:<{width}} | " + " | ".join(f"{str(cell(r)):>22}" for r in runs))
TABLE
  exit 0
fi

build="$build_dir"
app="${MAKE_LOAD_APP:-$build/tests/window_harness}" probe="$build/tests/x11_probe"
source "$bench_dir/../tests/window/common.sh"
artifacts="$HOME/artifacts"
source "$bench_dir/../tests/window/live_app.sh"
source "$bench_dir/../tests/window/drive.sh"
source "$bench_dir/../tests/window/make_lane.sh"

# Room for every request open at once at the highest rate: up to 100 live quotes.
readonly load_settings='{"mode":"automatic","limits":{"maxLiveQuotes":100,"allowedAssets":["BTCUSDT"],"perRfqBps":1000,"aggregateBps":5000,"maxSize":"5","minExpiryMs":900000,"maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512}'

# No state file: the exchange does not write its whole state at every offer.
start_exchange "" --custom-rfqs-per-minute 0
control POST /custom/market '{"cap":100,"requester_accepts":false}' >/dev/null
start_driven "$artifacts/stderr.txt"
sign_in_and_sync
open_btc_to_custom_quotes
configure "$load_settings"
go_live
strike=$(app_snapshot | py 'import json, sys
price = next(p["price"] for p in json.load(sys.stdin)["ok"]["market"]["prices"] if p["symbol"] == "BTCUSDT")
print(round(float(price) / 100) * 100)')

figures=$(/usr/bin/python3 "$bench_dir/make_load.py" --control "$CONTROL_URL" --pid "$app_pid" \
  --make-dir "$XDG_DATA_HOME/app.brightfold.desktop/lane-b-make" --rate "$one_rate" --seconds "$seconds" \
  --quiet "$quiet" --races "$races" --window "$quote_window" --strike "$strike") || fail "the load run failed"
# The lane's state at the end: the notice of its last snapshot pushed to the page (a command to the
# page could wait long on a page still drawing hundreds of requests).
lane=$(grep -o '"name":"make-snapshot","notice":[^}]*' "$drive_out" | tail -n 1 | sed 's/.*"notice"://') || true
stop_driving
py 'import json, sys; v = json.loads(sys.argv[1]); v["lane"] = "last notice: " + (sys.argv[2] or "none"); print(json.dumps(v))' \
  "$figures" "$lane"
