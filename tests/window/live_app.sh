# The real application against the simulated exchange, driven as a user would: controls are found
# on the accessibility bus by role and name and clicked with the pointer. Sourced by the window
# tests after common.sh: it runs the calling script again inside a virtual X server and a private
# D-Bus session, where it starts the keyring daemon and registers the fake browser.
#   app=… probe=… (x11_probe) artifacts=… (a folder) must be set.
if [[ -z "${VELTRANO_UNDER_XVFB:-}" ]]; then
  exec env VELTRANO_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
    dbus-run-session -- bash "$0" "$@"
fi
# The page is read through the accessibility bridge, which these would switch off.
unset NO_AT_BRIDGE GTK_A11Y
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/desktop.sh"
page_probe=(/usr/bin/python3 "$here/page_probe.py")
sim_exchange="$here/../../tools/sim-exchange/sim-exchange"
export FAKE_BROWSER_LOG="$artifacts/browser.log"
mkdir -p "$artifacts"
: >"$FAKE_BROWSER_LOG"
start_keyring_daemon keyring-test-password || fail "the keyring daemon did not start"
use_fake_browser
app_pid="" sim_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill -KILL "$app_pid" 2>/dev/null
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null
  stop_keyring_daemon
  # Helper processes of the web view and the session bus may still be writing below HOME for a
  # moment after the application ended: try again once, and never fail the test over it.
  rm -rf "$HOME" 2>/dev/null || { sleep 0.5; rm -rf "$HOME" 2>/dev/null; } || true
}
trap cleanup EXIT

# Starts the simulated exchange with its state in FILE, on the ports of the last start when there
# was one (a restart), else on free ones; exports the application's variables and CONTROL_URL.
start_exchange() {
  local state="$1" ports=(--port 0 --control-port 0) addresses
  if [[ -n "${EXCHANGE_HTTP_URL:-}" ]]; then
    ports=(--port "$(port_of "$EXCHANGE_HTTP_URL")" --control-port "$(port_of "$CONTROL_URL")")
  fi
  coproc SIM { exec "$sim_exchange" "${ports[@]}" --state "$state" 2>>"$artifacts/sim-exchange.txt"; }
  sim_pid=$SIM_PID
  read -r -t 30 addresses <&"${SIM[0]}" || fail "the simulated exchange did not start"
  eval "$(/usr/bin/python3 -c '
import json, shlex, sys
for name, value in json.loads(sys.argv[1]).items():
    print(f"export {name}={shlex.quote(value)}")' "$addresses")"
  export ALLOW_INSECURE_LOCALHOST=true
}
port_of() { local rest="${1##*:}"; echo "${rest%%/*}"; }

stop_exchange() {
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

# The simulated exchange's control port: control GET /path, or control POST /path JSON.
control() {
  curl -sf --noproxy '*' -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} \
    "$CONTROL_URL$2" || fail "control $1 $2 failed"
}

# The ids of the keys the exchange holds unrevoked, one a line.
live_keys() {
  control GET /keys | /usr/bin/python3 -c '
import json, sys
print("\n".join(k["id"] for k in json.load(sys.stdin)["keys"] if k["revoked_at"] is None))'
}

# Starts the application with its standard error in LOG and waits for its window; sets app_pid
# and window.
start_app() {
  "$app" 2>"$1" &
  app_pid=$!
  read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear"
}

# Waits for the application to end by itself; checks exit status 0 and one clean-exit line in LOG.
exits_cleanly() {
  local log="$1" status=0 lines
  timeout 30 tail --pid="$app_pid" -f /dev/null || fail "the application did not exit"
  wait "$app_pid" || status=$?
  app_pid=""
  (( status == 0 )) || fail "exit status $status; stderr: $(cat "$log")"
  lines=$(grep -c '^Veltrano: clean exit$' "$log" || true)
  (( lines == 1 )) || fail "expected one clean-exit line, got $lines: $(cat "$log")"
}

# Clicks the centre of the showing, enabled control with this role and name.
click() {
  local point
  point=$("${page_probe[@]}" locate "$1" "$2" 30) || fail "no $1 \"$2\" to click"
  # shellcheck disable=SC2086
  "$probe" click $point
}

# Waits until the window shows TEXT (a node's whole name or text), by default for 30 s.
shows() { "${page_probe[@]}" wait "$1" "${2:-30}" || fail "the window does not show \"$1\""; }

# The account bar shows the account's figures as dollar amounts.
account_figures_shown() {
  local label
  for label in Available Locked; do
    "${page_probe[@]}" follows "$label" '[+−]?\$[0-9,]+\.[0-9]{2}' 30 >/dev/null ||
      fail "the account bar shows no amount after \"$label\""
  done
}

# The market prices strip shows dollar prices, and they change while it is watched.
prices_tick() {
  local first="" now=""
  for _ in $(seq 60); do
    now=$("${page_probe[@]}" under "Market prices" 5) || fail "no market prices strip"
    if grep -q '\$[0-9]' <<<"$now"; then
      [[ -z "$first" ]] && first="$now"
      [[ "$now" != "$first" ]] && return 0
    fi
    sleep 0.5
  done
  fail "the strip showed no changing prices in 30 s: $now"
}
