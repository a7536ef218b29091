#!/usr/bin/env bash
# A user's first session with the real executable against the simulated exchange: the window opens
# on the sign-in screen; "Sign in" opens the (fake) browser, which approves; the workspace shows
# live prices, the account's figures and "Connected"; STOP stops it and the exchange receives the
# cancel-all; Settings → "Account & security" → "Sign out of this device" returns to the sign-in
# screen and revokes the key at the exchange; closing the window ends the application cleanly.
app="$1" probe="$2" artifacts="$3"
# The one window test with the desktop's default motion: the sign-in artwork animates.
WINDOW_TEST_MOTION=full
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# After request number $1, the exchange received a cancel-all of the sheets, over the socket or
# over HTTP.
received_cancel_all() {
  control GET "/received?since=$1" | /usr/bin/python3 -c '
import json, sys
def cancel_all(e):
    if e["channel"] == "http":
        return e["method"] == "POST" and e["path"].endswith("/sheets/cancel-all")
    return e["channel"] == "ws" and json.loads(e["text"]).get("type") == "cancel_all_sheets"
sys.exit(0 if any(map(cancel_all, json.load(sys.stdin)["received"])) else 1)'
}

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
shows "Sign in"
"$probe" shot "$window" "$artifacts/sign-in.png" >/dev/null || fail "no screenshot"

click "push button" "Sign in"
shows Connected 60
grep -q '^approve -> 200$' "$FAKE_BROWSER_LOG" || fail "the browser did not approve: $(cat "$FAKE_BROWSER_LOG")"
account_figures_shown
prices_tick
key=$(live_keys)
[[ -n "$key" && "$key" != *$'\n'* ]] || fail "the exchange should hold one live key: $(control GET /keys)"
"$probe" shot "$window" "$artifacts/signed-in.png" >/dev/null || fail "no screenshot"

before_stop=$(last_received)
click "push button" STOP
shows "Connected · stopped"
shows "STOP confirmed; all sheets on the account cancelled."
until_true "$step_seconds" "the exchange received no cancel-all after STOP" received_cancel_all "$before_stop"
"$probe" shot "$window" "$artifacts/stopped.png" >/dev/null || fail "no screenshot"

"$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
click "push button" "Account & security"
click "push button" "Sign out of this device"
shows "Sign in" 60
no_live_key() { [[ -z "$(live_keys)" ]]; }
within "$step_seconds" no_live_key || fail "the key is not revoked at the exchange: $(control GET /keys)"

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "sign-in session test passed"
