#!/usr/bin/env bash
# The real executable rides out an exchange outage and a restart of its own: signed in, the
# simulated exchange stops → the page shows "Reconnecting"; it starts again on the same port with
# the same state → "Connected". The application quits and starts again → the account is back
# (its key from the Secret Service) with no new sign-in.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr-1.txt"
click "push button" "Sign in"
shows Connected 60
account_figures_shown
key=$(live_keys)

stop_exchange
shows Reconnecting 30
start_exchange "$HOME/sim-state.json"
shows Connected 60
prices_tick

"$probe" close "$window"
exits_cleanly "$artifacts/stderr-1.txt"

start_app "$artifacts/stderr-2.txt"
shows Connected 60
account_figures_shown
"$probe" shot "$window" "$artifacts/restored.png" >/dev/null || fail "no screenshot"
opened=$(grep -c '^open ' "$FAKE_BROWSER_LOG" || true)
(( opened == 1 )) || fail "the browser was opened $opened times: $(cat "$FAKE_BROWSER_LOG")"
[[ -n "$key" && "$(live_keys)" == "$key" ]] ||
  fail "the exchange should hold the one live key of the first sign-in ($key): $(control GET /keys)"

"$probe" close "$window"
exits_cleanly "$artifacts/stderr-2.txt"
echo "reconnect and restore test passed"
