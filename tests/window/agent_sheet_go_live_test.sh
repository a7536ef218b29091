#!/usr/bin/env bash
# The sheet lane through the agent in the real executable, in one start against the simulated
# exchange, with the stand-in `claude` and `codex` first on the application's PATH: signed in, the
# agent summary reads "Agent not connected"; its notice acknowledged, "Connect Claude Code" runs the
# readiness check and opens the review under the chat ("Edit strategy"). Markets: BTC allowed for
# quote sheets at most 5 contracts, reviewed and saved. In that chat the preset "BTC focus" is
# previewed, reviewed and taken live, and the exchange refuses its update: after "Back to Sheets"
# the sheet chat shows "BTC sheet update was rejected: …" until "Dismiss". The same preset previewed
# again brings the sheets screen, whose "Review plan" opens its review; taken live, the exchange
# receives the plan's BTC update once. A later ready preview under review is blocked, "Go live"
# disabled, once the BTC cap is lowered to 3. Home: a new chat's reply with a link, an image and
# HTML shows the link as text; a reply proposing to withdraw BTC is confirmed and the exchange
# receives the removal. The console's "Run now" shows the run's text.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

use_fake_agent
write_agent_script

# In the sheet chat: the preset "BTC focus" previewed, the presets unfolded first where the chat's
# turns have folded them away. Whether they are is read once the chat shows its presets' heading,
# which comes with the presets themselves.
preview_btc_focus() {
  probe_page locate unknown "Strategy presets" 60 >/dev/null || fail "the chat shows no strategy presets"
  probe_page dump | grep -q '^ *push button | BTC focus |' || click unknown "Strategy presets"
  click "push button" "BTC focus"
  click "push button" "Preview plan"
}

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60

# The agent: not connected; its notice, then the readiness check of Claude Code.
shows "Agent not connected"
connect_claude_code
probe_page match "Claude Code · .*" 30 >/dev/null || fail "the agent summary does not name Claude Code"
shot connected

# Markets: BTC allowed for quote sheets at most 5 contracts, reviewed and saved.
allow_btc_sheets 5
probe_page dump >"$artifacts/markets-saved.txt"
click "push button" "Close Settings"

# Bad input first: in the chat under "Edit strategy" the preset "BTC focus" is previewed, reviewed
# and taken live, and the exchange refuses its update. Back on Sheets, the sheet chat (no sheet was
# started) says so until the notice is dismissed.
control POST /ack/next '{"mode":"error","code":"validation","asset":"BTCUSDT"}' >/dev/null
before_refused=$(last_received)
review_btc_focus_plan
click "push button" "Go live"
shows "Plan approved. Check Sheets for the exchange’s live status." 120
until_true "$step_seconds" "the exchange received no sheet update for BTC" sheet_updates_since "$before_refused"
click "push button" "Back to Sheets"
refused="BTC sheet update was rejected: the sheet values did not pass validation. Review the plan and try again."
shows "$refused" 60
shot refused
# The line about the agent's run above the notice goes when the run ends, and the notice moves up
# with everything under it: a click read before that lands below Dismiss, so it is clicked until
# the notice is gone (a check that finds it still there leaves the page's tree in the artifacts).
# A dismissed notice stays gone.
notice_gone() {
  local tree
  tree=$(probe_page gone "$refused" 10 2>&1 >/dev/null) && return 0
  echo "$tree" >>"$artifacts/notice-stays.txt"
  return 1
}
click_until "push button" Dismiss "" notice_gone || fail "the rejected update's notice stays after Dismiss"
! text_shows "$refused" 3 || fail "the rejected update's notice came back after Dismiss"

# The same preset previewed again: the ready preview brings the sheets screen, whose "Review plan"
# opens its review; taken live, the exchange receives the plan's update once.
preview_btc_focus
probe_page locate "push button" "Review plan" 120 >/dev/null || fail "no \"Review plan\" after the preview"
terminal=$(probe_page under "Maker Sheets terminal" 5) || fail "no sheets screen after the preview"
grep -qx "Review plan" <<<"$terminal" || fail "the sheets screen has no \"Review plan\": $terminal"
click "push button" "Review plan"
shows "Start quoting BTC"
probe_page match ".*Passes your limits" 30 >/dev/null || fail "the review does not pass the limits"
shot review
before_live=$(last_received)
click "push button" "Go live"
shows "Plan approved. Check Sheets for the exchange’s live status." 120
until_true "$step_seconds" "the exchange received no sheet update for BTC" sheet_updates_since "$before_live"
sleep 3
updates=$(sheet_updates_since "$before_live")
[[ "$(wc -l <<<"$updates")" == 1 ]] || fail "the exchange received the plan's update more than once: $updates"
/usr/bin/python3 -c 'import json, sys
assets = json.loads(sys.argv[1])
assert list(assets) == ["BTCUSDT"] and 0 < assets["BTCUSDT"]["max_size"] <= 5, assets' "$updates" ||
  fail "the update is not BTC at size at most 5: $updates"

# A later ready preview under review; the BTC cap lowered to 3 in Markets blocks it.
click "push button" "Edit with agent"
preview_btc_focus
shows "Ready to review" 120
click "push button" "Review plan"
shows "Keep current quotes for BTC"
allow_btc_sheets 3
click "push button" "Close Settings"
shows "The account, agent, conversation or limits changed. Review a fresh preview." 60
go_live=$(probe_page locate "push button" "Go live" 3 2>&1 >/dev/null) && fail "\"Go live\" is enabled on a blocked review"
grep -q '^push button "Go live": .*enabled False' <<<"$go_live" || fail "no disabled \"Go live\" on the blocked review"
shot blocked

# Home: a new chat; a reply with a link, an image and an HTML block shows the link as plain text
# and runs nothing.
write_agent_script '"chat": [{"say": "See [the exchange guide](rules.html) for the rules.\n\n![a chart](chart.png)\n\n<div onclick=\"alert(1)\">Click me</div>\n\nThat is all."}]'
click "push button" "New chat"
click "push button" "Ask anything"
click "push button" Send
shows "Reply complete" 120
shows "See the exchange guide for the rules."
shows "a chart"
conversation=$(probe_page under "Agent conversation" 5)
! grep -q "Click me" <<<"$conversation" || fail "the reply's HTML block was shown: $conversation"
page=$(probe_page dump)
! grep -q "^ *link | the exchange guide" <<<"$page" || fail "the reply's link is a link"
shot home-reply

# A reply ending in a withdrawal block for BTC: confirmed, the exchange receives the removal.
write_agent_script '"chat": [{"say": "I can take your BTC quotes off the sheet.\n```sheet-withdraw\n{\"scope\":\"assets\",\"assets\":[\"BTCUSDT\"],\"reason\":\"Withdraw BTC quotes\"}\n```"}]'
click entry "Message 0 / 1,000 characters Ask anything, or explore an idea…"
"$probe" type "Take BTC off the sheet" || fail "could not type the message"
click "push button" Send
shows "Withdraw BTC sheets?" 120
before_withdrawal=$(last_received)
click "push button" "Withdraw BTC"
until_true "$step_seconds" "the exchange received no removal of BTC" btc_removed_since "$before_withdrawal"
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
