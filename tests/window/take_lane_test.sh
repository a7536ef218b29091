#!/usr/bin/env bash
# The Take lane in the real executable against the simulated exchange, with its custom market on
# and no rival maker of its own: signed in and Claude Code connected, home → "Build a structure".
# "Your view" refuses 281 characters and takes 280; a view described by the exchange, its first
# candidate used, its bounds previewed and quotes requested. A maker quotes on the request: the
# notice "Quote arrived" leads to it, "Accept quote" opens the exact confirmation, and "Confirm
# accept quote" sends one accept, shown queued until the exchange's batch fills it. Last, "Describe
# with my CLI" has the agent stage the draft, which the exchange validates.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

py() { /usr/bin/python3 -c "$@"; }
# The id of the one request the user made, once the exchange holds it.
own_request() {
  control GET /custom/rfqs | py '
import json, sys
own = [r["rfq_id"] for r in json.load(sys.stdin)["rfqs"] if r["requester"] == "self"]
print(*own)
sys.exit(0 if len(own) == 1 else 1)'
}
# The request paths the exchange holds unanswered, one a line.
held() { control GET /route/held | py 'import json, sys; print("\n".join(json.load(sys.stdin)["held"]))'; }
holds() { grep -qxF "$1" <<<"$(held)"; }
# The accepts of request $1 the exchange received.
accepts_of() {
  control GET /received | py '
import json, sys
print(sum(1 for e in json.load(sys.stdin)["received"]
          if e["channel"] == "http" and e["method"] == "POST" and e["path"].endswith("/custom-rfqs/%s/accept" % sys.argv[1])))' "$1"
}
accepted() { (( $(accepts_of "$rfq") > 0 )); }
enabled() { probe_page enabled "push button" "$1" 30; }
disabled() {
  local state=0
  enabled "$1" || state=$?
  (( state == 1 ))
}
# Whether "Describe" counts down to its next use.
counting_down() { probe_page match "Describe available in [0-9]+ s\. Manual building is available now\." 0 >/dev/null 2>&1; }
not_counting_down() { ! counting_down; }
# Replaces the text of "Your view" with $1. The field's accessible name ends with its text.
view_text=""
describe_as() {
  click entry "Your view${view_text:+ $view_text}"
  "$probe" key "$window" ctrl+a && "$probe" type "$1" || fail "could not type the view"
  view_text="$1"
}

use_fake_agent
# A Take compile run stages the draft it was handed, unchanged.
write_agent_script '"take_describe": [{"call": "stage_take_draft", "arguments": {"draft_id": "$context.draft_id", "revision": "$context.revision", "structure": "$context.current_draft.structure", "side": "$context.current_draft.side", "quote_window_s": "$context.current_draft.quote_window_s"}}]'

start_exchange "$HOME/sim-state.json"
control POST /custom/market '{"mode": "on", "rival": false}' >/dev/null
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60
connect_claude_code

# Home → "Build a structure": the Take workspace with a first draft.
click "push button" "New chat"
click "push button" "Build a structure"
shows "Describe your view"

# "Your view" counts its characters: 281 leave "Describe structure" disabled, 280 enable it.
describe_as "$(printf 'a%.0s' $(seq 281))"
shows "281/280 characters · include side, size, expiry and payout scale."
disabled "Describe structure" || fail "\"Describe structure\" is not disabled at 281 characters"
"$probe" key "$window" BackSpace || fail "could not delete a character"
view_text="${view_text%a}"
shows "280/280 characters · include side, size, expiry and payout scale."
enabled "Describe structure" || fail "\"Describe structure\" is disabled at 280 characters"

# A view described by the exchange; its first candidate loads the editor, whose bounds the exchange
# previews before "Request quotes" is enabled.
describe_as "Buy BTC above spot within "$step_seconds" hours, paying 100 USD"
click "push button" "Describe structure"
probe_page match "Exchange interpretation at .*" 60 >/dev/null || fail "no suggestions from the exchange"
# The countdown to the next describe ends by itself a few seconds later: what stands below it keeps
# its place, or a click aimed at a candidate or at the editor lands on the control below it (the
# quote window's click once typed into the premium limit). The place is read while the countdown
# shows on both sides of the read; on a machine too slow for that the countdown has already gone.
if counting_down && before=$(probe_page locate "push button" "Use candidate 1" 30) && counting_down; then
  until_true 30 "the describe countdown does not end" not_counting_down
  after=$(probe_page locate "push button" "Use candidate 1" 30) || fail "no \"Use candidate 1\" after the countdown"
  [[ "$after" == "$before" ]] || fail "\"Use candidate 1\" moved from $before to $after when the describe countdown ended"
fi
# On a busy machine the page can still move the button between the read of its place and the
# click (the editor once kept its default block): clicked again while the editor does not show the
# candidate and the button is still there.
click_until_shows "push button" "Use candidate 1" "Block 1 · digital"
# The longest quote window the exchange takes: on a loaded machine the clicks from the request to
# the accept can outlast the suggested 120 s.
click entry "Quote window (seconds) 120"
"$probe" key "$window" ctrl+a && "$probe" type 600 || fail "could not type the quote window"
probe_page locate entry "Quote window (seconds) 600" 30 >/dev/null || fail "the quote window does not read 600 s"
probe_page match "Exchange bounds · .*" 60 >/dev/null || fail "no exchange bounds for the candidate"
click "push button" "Request quotes"
within "$step_seconds" own_request >/dev/null || fail "the exchange holds no request of the user: $(control GET /custom/rfqs)"
rfq=$(own_request)
shows "Request $rfq · open"
now=$(exchange_now)
control GET /custom/rfqs | py 'import json, sys
rfq = next(r for r in json.load(sys.stdin)["rfqs"] if r["rfq_id"] == sys.argv[1])
sys.exit(0 if rfq["window_ends_at"] - int(sys.argv[2]) > 500000 else 1)' "$rfq" "$now" ||
  fail "the request's window does not run 600 s: $(control GET /custom/rfqs)"

# A maker quotes on it: the notice leads to the quote, "Accept quote" to its exact confirmation.
quote=$(control POST /custom/rival/quote "{\"rfq_id\": \"$rfq\"}" | py 'import json, sys; print(json.load(sys.stdin)["quote_id"])')
probe_page match "Quote arrived · $quote version 1 · [0-9]+ s left" 60 >/dev/null || fail "no notice of the quote"
click "push button" "Review quote $quote v1"
click "push button" "Accept quote $quote v1"
shows "Confirm exact quote"
probe_page match "Quote $quote · version 1 · buy" 30 >/dev/null || fail "the confirmation does not name the quote"
shot confirm-exact-quote

# The accept, with the exchange's answers held so that its queued state can be seen: first the
# confirmation's fresh read of the request, then every read that could show the request filled
# (the 5 s refresh's listing and its reads of each pending accept), however a busy machine orders
# them, until the window has shown the queued state.
control POST /route/next "{\"method\": \"GET\", \"path\": \"/v1/custom-rfqs/$rfq\", \"mode\": \"hold\"}" >/dev/null
click "push button" "Confirm accept quote"
within "$step_seconds" holds "/v1/custom-rfqs/$rfq" || fail "the accept's read of the request was not held: $(held)"
control POST /route/next '{"method": "GET", "path": "/v1/custom-rfqs", "mode": "hold", "count": 5}' >/dev/null
control POST /route/next "{\"method\": \"GET\", \"path\": \"/v1/custom-rfqs/$rfq\", \"mode\": \"hold\", \"count\": 5}" >/dev/null
control POST /route/release '{"count": 1}' >/dev/null
within "$step_seconds" accepted || fail "the exchange received no accept: $(control GET /custom/mutations)"
probe_page wait "Request $rfq · Accepted · queued (not filled)" "$step_seconds" >/dev/null ||
  fail "the window does not show the accept queued; the exchange read: $(control GET /received | py '
import json, sys
print(*(e["method"] + " " + e["path"] for e in json.load(sys.stdin)["received"]
        if e["channel"] == "http" and "/custom-rfqs" in e["path"]), sep="; ")')"
# The reads held meanwhile are let go until the refresh shows the fill (each let go as it is held).
filled=""
for _ in $(seq 30); do
  control POST /route/release '{}' >/dev/null
  probe_page wait "Request $rfq · filled" 5 >/dev/null 2>&1 && { filled=yes; break; }
done
[[ -n "$filled" ]] || fail "the window does not show \"Request $rfq · filled\""
[[ "$(accepts_of "$rfq")" == 1 ]] || fail "the exchange received $(accepts_of "$rfq") accepts"
shot filled

# The agent: "Describe with my CLI" has it stage the draft, which the exchange validates.
click "push button" "Describe with my CLI"
probe_page match "CLI draft validated by the exchange at .*" 120 >/dev/null ||
  fail "no CLI draft: $(probe_page under "Describe your view" 5)"

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "take lane test passed"
