# The real application against the simulated exchange, driven as a user would: controls are found
# on the accessibility bus by role and name and clicked with the pointer. Sourced by the window
# tests after common.sh: it runs the calling script again inside a virtual X server and a private
# D-Bus session, where it starts the keyring daemon and registers the fake browser.
#   app=… probe=… (x11_probe) artifacts=… (a folder) must be set.
under_xvfb dbus-run-session -- bash "$0" "$@"
# The page is read through the accessibility bridge, which these would switch off.
unset NO_AT_BRIDGE GTK_A11Y
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/desktop.sh"
page_probe=(/usr/bin/python3 "$here/page_probe.py")
sim_exchange="$here/../../tools/sim-exchange/sim-exchange"
export FAKE_BROWSER_LOG="$artifacts/browser.log"
fresh_artifacts
: >"$FAKE_BROWSER_LOG"
start_keyring_daemon keyring-test-password || fail "the keyring daemon did not start"
use_fake_browser
app_pid="" sim_pid=""
# One step's deadline: what a click or a key asked for shows within it. Generous, as a busy
# two-core machine can take a minute to start the page or draw a screen; it only lengthens a run
# that fails. A step that names its own deadline waits at least this long. Where
# WINDOW_TEST_TIME_SCALE is set (the thread-sanitized run), the waits themselves (the page probe's,
# `within`'s, a driven command's) are that many times longer.
step_seconds=120
at_least_a_step() { echo $(( ${1:-0} > step_seconds ? ${1:-0} : step_seconds )); }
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
# was one (a restart), else on free ones, with any further options given; exports the
# application's variables and CONTROL_URL.
start_exchange() {
  local state="$1" ports=(--port 0 --control-port 0) addresses
  shift
  if [[ -n "${EXCHANGE_HTTP_URL:-}" ]]; then
    ports=(--port "$(port_of "$EXCHANGE_HTTP_URL")" --control-port "$(port_of "$CONTROL_URL")")
  fi
  coproc SIM { exec "$sim_exchange" "${ports[@]}" --state "$state" "$@" 2>>"$artifacts/sim-exchange.txt"; }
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

# The exchange's clock, in milliseconds.
exchange_now() { control GET /status | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["now"])'; }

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
  read -r window _ < <("$probe" wait Veltrano "$step_seconds") || fail "the window did not appear"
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

# Clicks the centre of the showing, enabled control with role $1 and name $2, below the node
# called $3 when given, waiting for it one step's deadline. A control can still move while the page
# settles (content arriving above it, on a busy machine): the click goes where it stood on two
# reads in a row.
click_control() {
  local point again
  point=$("${page_probe[@]}" locate "$1" "$2" "$step_seconds" ${3:+"$3"}) ||
    fail "no $1 \"$2\"${3:+ in \"$3\"} to click"
  for _ in 1 2 3 4 5; do
    again=$("${page_probe[@]}" locate "$1" "$2" 5 ${3:+"$3"}) || break
    [[ "$again" == "$point" ]] && break
    point=$again
  done
  # shellcheck disable=SC2086
  "$probe" click $point
}

click() { click_control "$1" "$2"; }

# Clicks the showing, enabled control with this role and name below the node called $1 (a table
# row, a dialog): for a control whose name repeats on the page, such as each asset's "Withdraw".
click_in() { click_control "$2" "$3" "$1"; }

# Whether the window shows TEXT within SECONDS, quietly.
text_shows() { "${page_probe[@]}" wait "$1" "$2" >/dev/null 2>&1; }

# click_until ROLE NAME WITHIN COMMAND…: clicks the control (below the node called WITHIN when it
# is not empty) until COMMAND, run once after each click, succeeds; 1 when it never did. While it
# does not and the control is still there to click, it is clicked again (three clicks at most):
# for a control that a banner coming or going above it, or content still settling, can move
# between the read of its place and the click. The control may first need scrolling into view
# again, which takes more than one read of the window on a busy machine: it counts as gone only
# when it cannot be clicked within 15 s.
click_until() {
  local role=$1 name=$2 scope=$3
  shift 3
  for _ in 1 2 3; do
    click_control "$role" "$name" "$scope"
    "$@" && return 0
    "${page_probe[@]}" locate "$role" "$name" 15 ${scope:+"$scope"} >/dev/null 2>&1 || break
  done
  return 1
}

# Clicks the control with role $1 and name $2, then waits for the window to show $3 (for up to $4
# seconds, and at least one step's deadline); while it does not show within 10 s, as click_until.
click_until_shows() {
  click_until "$1" "$2" "" text_shows "$3" 10 ||
    "${page_probe[@]}" wait "$3" "$(at_least_a_step "${4:-}")" >/dev/null || fail "clicking $1 \"$2\" did not show \"$3\""
}

# Waits until the window shows TEXT (a node's whole name or text), for SECONDS and at least one
# step's deadline.
shows() { "${page_probe[@]}" wait "$1" "$(at_least_a_step "${2:-}")" || fail "the window does not show \"$1\""; }

# The account bar shows the account's figures as dollar amounts.
account_figures_shown() {
  local label
  for label in Available Locked; do
    "${page_probe[@]}" follows "$label" '[+−]?\$[0-9,]+\.[0-9]{2}' "$step_seconds" >/dev/null ||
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

probe_page() { "${page_probe[@]}" "$@"; }
# Whether the check box with this name is ticked.
checked() { probe_page checked "$1" "$step_seconds"; }
shot() { "$probe" shot "$window" "$artifacts/$1.png" >/dev/null || fail "no screenshot $1"; }
# within SECONDS COMMAND…: runs the command every half second until it succeeds; fails (returns 1)
# when it has not within the time. A caller's `within … || fail "…$(state)"` reads the state it
# shows at the moment the wait failed.
within() {
  local seconds="$1"
  shift
  for _ in $(seq $((seconds * 2 * ${WINDOW_TEST_TIME_SCALE:-1}))); do "$@" && return 0; sleep 0.5; done
  return 1
}

# until_true SECONDS WHAT COMMAND…: within, or the test fails with WHAT.
until_true() {
  local seconds="$1" what="$2"
  shift 2
  within "$seconds" "$@" || fail "$what"
}

# The number of the last request the exchange received.
last_received() {
  control GET /received | /usr/bin/python3 -c '
import json, sys
print(max((e["seq"] for e in json.load(sys.stdin)["received"]), default=0))'
}
# The assets of each sheet frame the exchange received after request number $1, one JSON object a
# line; fails when there is none.
sheet_updates_since() {
  control GET "/received?since=$1" | /usr/bin/python3 -c '
import json, sys
found = False
for e in json.load(sys.stdin)["received"]:
    if e["channel"] != "ws":
        continue
    frame = json.loads(e["text"])
    if frame.get("type") in ("sheet", "sheet_update"):
        print(json.dumps(frame["payload"].get("assets", {})))
        found = True
sys.exit(0 if found else 1)'
}
# After request number $1, a sheet frame removed BTC.
btc_removed_since() {
  control GET "/received?since=$1" | /usr/bin/python3 -c '
import json, sys
for e in json.load(sys.stdin)["received"]:
    if e["channel"] == "ws":
        frame = json.loads(e["text"])
        assets = frame.get("payload", {}).get("assets", {})
        if frame.get("type") in ("sheet", "sheet_update") and "BTCUSDT" in assets and assets["BTCUSDT"] is None:
            sys.exit(0)
sys.exit(1)'
}

# The stand-in `claude` and `codex` first on the application's PATH, playing FAKE_AGENT_SCRIPT and
# logging their runs below the artifacts. Call before start_app.
use_fake_agent() {
  export PATH="$here/../fakes:$PATH"
  export FAKE_AGENT_LOG="$artifacts/agent-log" FAKE_AGENT_SCRIPT="$HOME/agent-script.json"
  rm -rf "$FAKE_AGENT_LOG" && mkdir -p "$FAKE_AGENT_LOG"
}
# The agent's turns by run kind (the readiness check answers "OK"): a preview stages BTC at size 2
# through the tool server, an apply proposes the approved preview, a live run only reports. The
# argument adds more kinds' steps, as JSON members.
btc_row='{"vol":{"1m":0.8,"5m":0.8,"15m":0.8,"1h":0.8,"4h":0.8,"1d":0.8},"edge":0.05,"max_size":2}'
write_agent_script() {
  cat >"$FAKE_AGENT_SCRIPT" <<SCRIPT
{
  "preview": [{"say": "Quote BTC with a wide edge."},
              {"call": "preview_sheet", "arguments": {"assets": {"BTCUSDT": $btc_row}, "reason": "Quote BTC"}}],
  "apply": [{"call": "propose_sheet", "arguments": "\$context.approved_preview"}],
  "live": [{"say": "Checked the market; nothing to change."}]${1:+,
  $1}
}
SCRIPT
  /usr/bin/python3 -m json.tool "$FAKE_AGENT_SCRIPT" >/dev/null || fail "the agent script is not JSON"
}

# Signed in: the agent's notice acknowledged and Claude Code connected, its review open under the
# chat ("Edit strategy").
connect_claude_code() {
  click "push button" "Agent settings"
  click "check box" "I acknowledge this notice and opt in to scheduled runs using my chosen sign-in."
  click "push button" "Connect Claude Code"
  shows "Edit strategy" 240
}
# Settings → Markets: BTC allowed for quote sheets at most CAP contracts, reviewed and saved. The
# settings stay open.
allow_btc_sheets() {
  "$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
  click "push button" Markets
  click "entry" "Shared max size BTCUSDT"
  "$probe" key "$window" ctrl+a && "$probe" type "$1" || fail "could not type the BTC cap"
  if ! checked "Quote sheets BTCUSDT"; then click "check box" "Quote sheets BTCUSDT"; fi
  click "push button" "Review asset changes"
  # The review comes with its confirmation of cap increases, when there are any.
  probe_page wait "Save reviewed assets" "$step_seconds" >/dev/null || fail "no review of the asset changes"
  if probe_page dump | grep -q '^ *check box | I confirm these cap increases |'; then
    click "check box" "I confirm these cap increases"
  fi
  click "push button" "Save reviewed assets"
}
# In the sheet chat: the preset "BTC focus" previewed and its review opened.
review_btc_focus_plan() {
  click "push button" "BTC focus"
  click "push button" "Preview plan"
  shows "Ready to review" 120
  click "push button" "Review plan"
  shows "Start quoting BTC"
}
# From a signed-in start with use_fake_agent and write_agent_script: Claude Code connected, BTC
# allowed at most CAP contracts (default 5), the "BTC focus" plan reviewed and taken live, and the
# exchange holding its sheet update.
sheet_live_on_btc() {
  local before
  connect_claude_code
  allow_btc_sheets "${1:-5}"
  click "push button" "Close Settings"
  before=$(last_received)
  review_btc_focus_plan
  click "push button" "Go live"
  shows "Plan approved. Check Sheets for the exchange’s live status." 120
  until_true "$step_seconds" "the exchange received no sheet update for BTC" sheet_updates_since "$before"
}
