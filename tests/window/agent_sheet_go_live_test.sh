#!/usr/bin/env bash
# The sheet lane through the agent in the real executable, in one start against the simulated
# exchange, with the stand-in `claude` and `codex` first on the application's PATH: signed in, the
# agent summary reads "Agent not connected"; its notice acknowledged, "Connect Claude Code" runs the
# readiness check and opens the review under the chat ("Edit strategy"). Markets: BTC allowed for
# quote sheets at most 5 contracts, reviewed and saved. In that chat the preset "BTC focus" is
# previewed, reviewed and taken live: the exchange receives the plan's BTC update once. Home: a new
# chat's reply with a link, an image and HTML shows the link as text; a reply proposing to withdraw
# BTC is confirmed and the exchange receives the removal. The console's "Run now" shows the run's
# text. Next to add: before the go-live, a first update the exchange refuses (control POST
# /ack/next {"mode":"error","code":"validation","asset":"BTCUSDT"}; after "Back to Sheets" the sheet
# chat shows "BTC sheet update was rejected: …" until "Dismiss" — this much passed once), the next
# preview reviewed from the sheets screen's "Review plan" (its approval was accepted by the agent's
# propose_sheet, yet no sheet frame reached the exchange within 60 s: to be found out), and the BTC
# cap lowered to 3 under an open review, which blocks it and keeps "Go live" disabled.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

fakes="$(cd "$(dirname "$0")/../fakes" && pwd)"
export PATH="$fakes:$PATH"
export FAKE_AGENT_LOG="$artifacts/agent-log" FAKE_AGENT_SCRIPT="$HOME/agent-script.json"
rm -rf "$FAKE_AGENT_LOG" && mkdir -p "$FAKE_AGENT_LOG"
probe_page() { "${page_probe[@]}" "$@"; }
# Whether the check box with this name is ticked.
checked() { probe_page checked "$1" 30; }
shot() { "$probe" shot "$window" "$artifacts/$1.png" >/dev/null || fail "no screenshot $1"; }

# The agent's turns by run kind (the readiness check answers "OK"): a preview stages BTC at size 2
# through the tool server, an apply proposes the approved preview.
btc_row='{"vol":{"1m":0.8,"5m":0.8,"15m":0.8,"1h":0.8,"4h":0.8,"1d":0.8},"edge":0.05,"max_size":2}'
# A live run only reports; write_script's argument adds the chat's steps.
write_script() {
  cat >"$FAKE_AGENT_SCRIPT" <<EOF
{
  "preview": [{"say": "Quote BTC with a wide edge."},
              {"call": "preview_sheet", "arguments": {"assets": {"BTCUSDT": $btc_row}, "reason": "Quote BTC"}}],
  "apply": [{"call": "propose_sheet", "arguments": "\$context.approved_preview"}],
  "live": [{"say": "Checked the market; nothing to change."}]${1:+,
  $1}
}
EOF
  /usr/bin/python3 -m json.tool "$FAKE_AGENT_SCRIPT" >/dev/null || fail "the agent script is not JSON"
}
write_script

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
until_true() {
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq $((seconds * 2))); do "$@" >/dev/null && return 0; sleep 0.5; done
  fail "$what"
}

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60

# The agent: not connected; its notice, then the readiness check of Claude Code.
shows "Agent not connected"
click "push button" "Agent settings"
click "check box" "I acknowledge this notice and opt in to scheduled runs using my chosen sign-in."
click "push button" "Connect Claude Code"
shows "Edit strategy" 240
probe_page match "Claude Code · .*" 30 >/dev/null || fail "the agent summary does not name Claude Code"
shot connected

# Markets: BTC allowed for quote sheets at most 5 contracts, reviewed and saved.
"$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
click "push button" Markets
click "entry" "Shared max size BTCUSDT"
"$probe" key "$window" ctrl+a && "$probe" type 5 || fail "could not type the BTC cap"
if ! checked "Quote sheets BTCUSDT"; then click "check box" "Quote sheets BTCUSDT"; fi
click "push button" "Review asset changes"
if probe_page locate "check box" "I confirm these cap increases" 3 >/dev/null 2>&1; then
  click "check box" "I confirm these cap increases"
fi
click "push button" "Save reviewed assets"
probe_page dump >"$artifacts/markets-saved.txt"
click "push button" "Close Settings"

# In the chat under "Edit strategy": a preset, the preview, its review and going live.
before_live=$(last_received)
click "push button" "BTC focus"
click "push button" "Preview plan"
shows "Ready to review" 120
click "push button" "Review plan"
shows "Start quoting BTC"
probe_page match ".*Passes your limits" 30 >/dev/null || fail "the review does not pass the limits"
shot review
click "push button" "Go live"
shows "Plan approved. Check Sheets for the exchange’s live status." 120
until_true 60 "the exchange received no sheet update for BTC" sheet_updates_since "$before_live"
sleep 3
updates=$(sheet_updates_since "$before_live")
[[ "$(wc -l <<<"$updates")" == 1 ]] || fail "the exchange received the plan's update more than once: $updates"
/usr/bin/python3 -c 'import json, sys
assets = json.loads(sys.argv[1])
assert list(assets) == ["BTCUSDT"] and 0 < assets["BTCUSDT"]["max_size"] <= 5, assets' "$updates" ||
  fail "the update is not BTC at size at most 5: $updates"

# Home: a new chat; a reply with a link, an image and an HTML block shows the link as plain text
# and runs nothing.
write_script '"chat": [{"say": "See [the exchange guide](rules.html) for the rules.\n\n![a chart](chart.png)\n\n<div onclick=\"alert(1)\">Click me</div>\n\nThat is all."}]'
click "push button" "New chat"
click "push button" "Ask anything"
click "push button" Send
shows "Reply complete" 120
shows "See the exchange guide for the rules."
shows "a chart"
conversation=$(probe_page under "Agent conversation" 5)
! grep -q "Click me" <<<"$conversation" || fail "the reply's HTML block was shown: $conversation"
! probe_page dump | grep -q "^ *link | the exchange guide" || fail "the reply's link is a link"
shot home-reply

# A reply ending in a withdrawal block for BTC: confirmed, the exchange receives the removal.
write_script '"chat": [{"say": "I can take your BTC quotes off the sheet.\n```sheet-withdraw\n{\"scope\":\"assets\",\"assets\":[\"BTCUSDT\"],\"reason\":\"Withdraw BTC quotes\"}\n```"}]'
click entry "Message 0 / 1,000 characters Ask anything, or explore an idea…"
"$probe" type "Take BTC off the sheet" || fail "could not type the message"
click "push button" Send
shows "Withdraw BTC sheets?" 120
before_withdrawal=$(last_received)
click "push button" "Withdraw BTC"
until_true 60 "the exchange received no removal of BTC" btc_removed_since "$before_withdrawal"
shows "Withdrawal requested. Check Sheets for server confirmation." 60

# The console: "Run now" starts a live run whose text shows in "Agent run output".
click "combo box" "Account menu"
click "menu item" "Agent console"
click "push button" "Run now"
probe_page match "(?s).*Checked the market; nothing to change\..*" 120 >/dev/null ||
  fail "the run's text is not in the console: $(probe_page under "Agent run output" 5)"
shot console

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "agent sheet go-live test passed"
