#!/usr/bin/env bash
# The Sheets terminal over a live sheet in the real executable, against the simulated exchange, with
# the stand-in agent programs. BTC taken live through the agent's plan; on the Sheets screen the
# terminal shows the exchange's sheet version and the BTC 5m tile's estimated price, and each of
# "Surface", "Curves" and "Candles" a chart or its fallback. A taker's fill on BTC marks the tile of
# its horizon with a recent fill and is listed in the activity tape and in Open trades → My fills;
# with the exchange's clock past its expiry (moved on in steps the sheet's heartbeats outlive) it is
# "Won" or "Lost" and the realised P&L changes. "Withdraw" on BTC sends the exchange its removal and
# shows it withdrawn until "Re-enable", after which the agent's next run ("Run now") quotes it
# again; "Withdraw all", confirmed, sends the removals and the terminal stays.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# The chart card called $1 holds its chart (a canvas or an image of that name) or the sentence of
# its fallback.
chart_shown() {
  probe_page dump | /usr/bin/python3 -c '
import sys
title = sys.argv[1]
fallbacks = ("WebGL unavailable. Showing the 2D probability heatmap.",
             "Chart rendering unavailable. View the chart data below.")
def node(line):
    role, name, text = (line.lstrip(" ").split(" | ") + ["", ""])[:3]
    return (len(line) - len(line.lstrip(" "))) // 2, role, name, text.strip()
tree = [node(line) for line in sys.stdin.read().splitlines() if " | " in line]
for i, (depth, role, name, _) in enumerate(tree):
    if role == "landmark" and name == title:
        for inner_depth, inner_role, inner_name, inner_text in tree[i + 1:]:
            if inner_depth <= depth:
                break
            if (inner_role in ("canvas", "image") and inner_name == title) or inner_text in fallbacks:
                sys.exit(0)
sys.exit(1)' "$1"
}
# The lines below the node called $1 hold the lines after it, in this order, one after another.
in_order_under() {
  local node="$1"
  shift
  probe_page under "$node" 5 | /usr/bin/python3 -c '
import sys
lines, want = sys.stdin.read().splitlines(), sys.argv[1:]
sys.exit(0 if any(lines[i:i + len(want)] == want for i in range(len(lines))) else 1)' "$@"
}
# After request number $1, a sheet frame quoted BTC. All the frames are read before the answer:
# stopping at the first quote would close the pipe while many frames are still being written.
btc_quoted_since() {
  sheet_updates_since "$1" | /usr/bin/python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
sys.exit(0 if any(isinstance(json.loads(line).get("BTCUSDT"), dict) for line in lines) else 1)'
}
# The value of the Python expression $2 over the JSON text $1 (as v).
field() { /usr/bin/python3 -c 'import json, sys; print(eval(sys.argv[2], {}, {"v": json.loads(sys.argv[1])}))' "$@"; }
# The terms of the fill in the taker's trade $1 as the page shows them, as shell variables:
# horizon (the first at least as long as expiry minus fill time), price and size, contract (the My
# fills line) and expiry (ms).
fill_terms() {
  /usr/bin/python3 -c '
import datetime, json, shlex, sys
fill = json.loads(sys.argv[1])["fill"]
leg = fill["contract"]["legs"][0]
lasts = leg["T"] - fill["filled_at"]
horizon = next(h for h, s in (("1m", 60), ("5m", 300), ("15m", 900), ("1h", 3600), ("4h", 14400), ("1d", 86400))
               if s * 1000 >= lasts)
whole, _, fraction = leg["strike"].partition(".")
strike = "{:,}".format(int(whole)) + ("." + fraction if fraction else "")
at = datetime.datetime.fromtimestamp(leg["T"] / 1000, datetime.timezone.utc).strftime("%H:%M")
terms = {"horizon": horizon, "price": "0.%03d" % fill["price"], "size": str(fill["size"]),
         "contract": "BTC %s %s at %s UTC" % ("≥" if leg["op"] == ">=" else "≤", strike, at),
         "expiry": str(leg["T"])}
print("\n".join(f"{k}={shlex.quote(v)}" for k, v in terms.items()))' "$1"
}
# After request number $1, the application sent a heartbeat.
heartbeat_since() {
  control GET "/received?since=$1" | /usr/bin/python3 -c '
import json, sys
sys.exit(0 if any(e["channel"] == "ws" and json.loads(e["text"]).get("type") == "heartbeat"
                  for e in json.load(sys.stdin)["received"]) else 1)'
}
# Moves the exchange's clock on to $1 (ms), by at most 6 s after each of the application's
# heartbeats: the sheet, which every heartbeat renews for 12 s, stays live throughout.
advance_clock_to() {
  local target="$1" now seen
  now=$(field "$(control GET /status)" 'v["now"]')
  while (( now < target )); do
    seen=$(last_received)
    until_true "$step_seconds" "no heartbeat reached the exchange" heartbeat_since "$seen"
    now=$(field "$(control POST /clock/advance "{\"ms\":$(( target - now < 6000 ? target - now : 6000 ))}")" 'v["now"]')
  done
}

use_fake_agent
write_agent_script

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60
sheet_live_on_btc 5
click "push button" "Back to Sheets"

# The terminal: the version of the sheet the exchange holds, and the BTC 5m tile's estimate.
shows "Maker Sheets terminal" 60
version=$(field "$(control GET /status)" \
  'next(s["version"] for s in v["sheets"].values() if s and "BTCUSDT" in s["sheet"]["assets"])') ||
  fail "the exchange holds no sheet with BTC"
shows "v$version" 60
# The simulated takers trade against live quotes: a fill in the last minute marks its tile.
probe_page match 'BTC 5m, [0-9]+\.[0-9] cents estimated(, recent fill)?' 60 >/dev/null ||
  fail "the BTC 5m tile quotes no estimated price: $(probe_page under BTC 5)"
shot terminal

for tab in Surface Curves Candles; do
  case $tab in
    Surface) title="BTC probability surface" ;;
    Curves) title="BTC vol term structure" ;;
    Candles) title="BTC candles & fills" ;;
  esac
  click "page tab" "$tab"
  within "$step_seconds" chart_shown "$title" || fail "\"$tab\" shows no chart \"$title\" or its fallback"
  shot "chart-${tab,,}"
done

# A taker's fill on BTC: the tile of its horizon marks it, the tape and My fills list it.
realised_before=$(probe_page follows Realised '[+−]?\$[0-9,]+\.[0-9]{2}' 60) || fail "no realised P&L"
trade=$(control POST /taker/trade '{"asset":"BTCUSDT","horizon":"1m","size":2}')
echo "$trade" >"$artifacts/trade.json"
eval "$(fill_terms "$trade")"
probe_page match "BTC $horizon, [0-9]+\.[0-9] cents estimated, recent fill" 45 >/dev/null ||
  fail "the BTC $horizon tile does not mark the recent fill: $(probe_page under BTC 5)"
shot recent-fill
within "$step_seconds" in_order_under "Maker activity tape" Sell BTC "$horizon" "\$$price" "$size" ||
  fail "the tape does not list the fill ($horizon, $price, $size): $(probe_page under "Maker activity tape" 5)"
click "push button" "Open trades"
within "$step_seconds" in_order_under "My fills" "$contract" "$size" "$price" ||
  fail "My fills does not list \"$contract\": $(probe_page under "My fills" 5)"

# The exchange's clock past the fill's expiry: it settles, won or lost.
advance_clock_to $((expiry + 2000))
outcome_shown() {
  probe_page under "My fills" 5 | /usr/bin/python3 -c '
import sys
lines, contract = sys.stdin.read().splitlines(), sys.argv[1]
sys.exit(0 if any(lines[i] == contract and lines[i + 4] in ("Won", "Lost") for i in range(len(lines) - 4)) else 1)' "$contract"
}
within "$step_seconds" outcome_shown || fail "the fill shows no outcome: $(probe_page under "My fills" 5)"
shot settled
click "push button" Sheets
shows "Maker Sheets terminal" 60
realised_changed() { [[ "$(probe_page follows Realised '[+−]?\$[0-9,]+\.[0-9]{2}' 5)" != "$realised_before" ]]; }
within "$step_seconds" realised_changed || fail "the realised P&L stayed $realised_before"

# BTC withdrawn: the exchange removes it and the row says so until "Re-enable".
before=$(last_received)
click_in BTC "push button" Withdraw
until_true "$step_seconds" "the exchange received no removal of BTC" btc_removed_since "$before"
within "$step_seconds" in_order_under BTC "Withdrawn by you, not quoting" ||
  fail "BTC is not shown withdrawn: $(probe_page under BTC 5)"
shot withdrawn
btc_enabled() {
  local row
  row=$(probe_page under BTC 5) && ! grep -qx "Withdrawn by you, not quoting" <<<"$row"
}
# A notice above the grid that goes away between the read of the button's place and the click moves
# the row: while BTC still shows withdrawn and Re-enable is there, it is clicked again.
click_until "push button" Re-enable BTC within 10 btc_enabled ||
  within "$step_seconds" btc_enabled || fail "BTC is still shown withdrawn after Re-enable: $(probe_page under BTC 5)"
probe_page dump >"$artifacts/re-enabled.txt"
# Re-enabled, BTC may be quoted again by the agent's next run: "Run now" in the console, whose live
# run proposes it.
cat >"$FAKE_AGENT_SCRIPT" <<SCRIPT
{"live": [{"call": "propose_sheet", "arguments": {"assets": {"BTCUSDT": $btc_row}, "reason": "Quote BTC again"}}]}
SCRIPT
before=$(last_received)
click "combo box" "Account menu"
click "menu item" "Agent console"
click "push button" "Run now"
until_true 120 "the exchange received no BTC quotes after Re-enable and a run" btc_quoted_since "$before"
click "push button" Sheets
# The simulated takers trade against live quotes: a fill in the last minute marks its tile.
probe_page match 'BTC 5m, [0-9]+\.[0-9] cents estimated(, recent fill)?' 60 >/dev/null ||
  fail "BTC does not quote again: $(probe_page under BTC 5)"
shot quoting-again

# Withdraw all, confirmed: the exchange removes the sheets, the terminal stays.
before=$(last_received)
click_until_shows "push button" "Withdraw all" "Confirm withdraw all"
click "push button" "Confirm withdraw all"
until_true "$step_seconds" "the exchange received no removals after Withdraw all" btc_removed_since "$before"
sheets=$(control GET /status)
[[ "$(field "$sheets" 'any(s and "BTCUSDT" in s["sheet"]["assets"] for s in v["sheets"].values())')" == False ]] ||
  fail "the exchange still holds BTC quotes after Withdraw all: $sheets"
within "$step_seconds" in_order_under BTC "Withdrawn by you, not quoting" ||
  fail "BTC is not shown withdrawn after Withdraw all: $(probe_page under BTC 5)"
shows "Maker Sheets terminal" 5
shot withdrawn-all

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "sheets terminal test passed"
