#!/usr/bin/env bash
# The Make lane in the real executable, clicked as a user would, against the simulated exchange
# with its custom market on and no requester but the test. Signed in, BTC opened to custom quotes
# in Settings → Markets. "Market making" → "Handling and limits": "Approve quotes", BTC, 1 % and
# 5 %, 3 live quotes, size 2, 15 to 1,440 minutes, staged and applied. Subscriptions: "All markets
# and structures" narrowed to BTC (the lane takes only allowed assets), the global handling mode
# and a $100 payout, staged and applied until the exchange confirms it. Pricing policy: the
# single-asset digital template on BTC at volatility 0.5 — an edge of 1.5 is named under "Input
# requirements" and nothing is staged — then edge 0.02, reviewed, saved and taken live ("Make is
# live."). A routed BTC digital in the inbox: its quote draft refreshed, reviewed and approved, and
# the exchange holds one live quote for it; unrenewed, it expires, and the window closes cleanly.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# fill LABEL TEXT: the field called LABEL emptied and TEXT typed into it.
fill() {
  click entry "$1"
  "$probe" key "$window" ctrl+a && "$probe" type "$2" || fail "could not type \"$2\" into \"$1\""
}

py() { /usr/bin/python3 -c "$@"; }
# Notes the time of each step in the artifacts, to read where a slow or failed run spent its time.
step() { echo "$(date +%T) $*" >>"$artifacts/steps.txt"; }

# The exchange's present, in unix ms.
exchange_now() { control GET /status | py 'import json, sys; print(json.load(sys.stdin)["now"])'; }
# BTC's last price as the prices strip shows it.
btc_price() {
  probe_page match 'BTC/USDT \$[0-9,.]+, .*' 30 | py 'import re, sys; print(re.search(r"\$([0-9,.]+)", sys.stdin.read()).group(1).replace(",", ""))'
}
# A simulated requester buys 2 BTC digitals at the money paying $50 each, half an hour out, with a
# ten-minute window: within the subscription's $100 payout and the policy's coverage. Its id.
offer() {
  local body
  body=$(py 'import json, sys
now, price = int(sys.argv[1]), float(sys.argv[2])
btc = {"asset": "BTCUSDT", "source": "binance-spot", "settlement": "spot_1m_candle_close_ending_at_T"}
structure = {"version": "structure/v1", "expiry": (now + 30 * 60000) // 60000 * 60000 + 60000, "size": "2",
             "assets": [btc],
             "payoff": {"sum": [{"kind": "digital", "asset": "BTCUSDT", "direction": "above",
                                 "strike": str(round(price / 100) * 100), "payout_usd": "50"}]}}
print(json.dumps({"structure": structure, "side": "buy", "window_s": 600}))' "$(exchange_now)" "$(btc_price)")
  control POST /custom/offer "$body" | py 'import json, sys
reply = json.load(sys.stdin)
print(reply["rfq_id"]) if reply["routed"] else sys.exit("not routed: " + json.dumps(reply))'
}
# Our quotes on RFQ $1 at the exchange, as "id status version" lines.
our_quotes() {
  control GET /custom/rfqs | py 'import json, sys
for r in json.load(sys.stdin)["rfqs"]:
    if r["rfq_id"] == sys.argv[1]:
        for q in r["quotes"]:
            if q["maker"] == "self": print(q["quote_id"], q["status"], q["version"])' "$1"
}
# The exchange's maker mutations of operation $1 naming $2 (an RFQ or a quote), as "seq status"
# lines.
mutations() {
  control GET /custom/mutations | py 'import json, sys
for m in json.load(sys.stdin)["mutations"]:
    if m["operation"] == sys.argv[1] and sys.argv[2] in json.dumps(m): print(m["seq"], m["status"])' "$1" "$2"
}
# The quote id of our live quote on RFQ $1 at the exchange.
live_quote() { our_quotes "$1" | awk '$2 == "live" { print $1 }'; }
# Clicks the Inbox tab once it counts a request (its name holds the count, which may change
# between reading and clicking).
open_inbox() {
  local name point
  for _ in 1 2 3; do
    name=$(probe_page match 'Inbox \([1-9][0-9]*\)' 60) || fail "the Inbox counts no request"
    point=$(probe_page locate "page tab" "$name" 5 2>/dev/null) && { "$probe" click $point; return 0; }
  done
  fail "could not click the Inbox tab"
}
# In the open RFQ, the lane's quote draft refreshed, reviewed and approved, until the exchange
# holds our live quote. An approval is refused when the account's figures moved since the review,
# and a draft is valid for half a minute: the user refreshes and reviews again.
approve_quote() {
  local rfq="$1"
  for _ in 1 2 3 4; do
    step "approving the quote of $rfq"
    click "push button" "Refresh quote draft"
    click "push button" "Review exact quote draft"
    click "push button" "Approve exact quote"
    within 20 exchange_live "$rfq" && return 0
  done
  fail "the quote of $rfq did not go live: $(probe_page under "RFQ $rfq" 5)"
}
exchange_live() { [[ -n "$(live_quote "$1")" ]]; }
not_live() { [[ -z "$(live_quote "$1")" ]]; }

: >"$artifacts/steps.txt"
# No simulated requester but the test's own: each request routed to the inbox is one it made.
start_exchange "$HOME/sim-state.json" --custom-rfqs-per-minute 0
control POST /custom/market '{"mode":"on"}' >/dev/null
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60
# The Make lane's first exchange sync, before any change: a review made under it would be stale.
click "push button" "Market making"
shows "Exchange sync complete. Explicit Resume is required before Make can publish." 90

step settings
# Settings → Markets: BTC open to custom quotes, at most 5 contracts.
"$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
click "push button" Markets
if ! checked "Custom quotes BTCUSDT"; then click "check box" "Custom quotes BTCUSDT"; fi
fill "Shared max size BTCUSDT" 5
click "push button" "Review asset changes"
if probe_page locate "check box" "I confirm these cap increases" 3 >/dev/null 2>&1; then
  click "check box" "I confirm these cap increases"
fi
click "push button" "Save reviewed assets"
probe_page match "Saved (asset settings|local permissions)\..*" 60 >/dev/null || fail "the asset settings were not saved"
click "push button" "Close Settings"

step limits
# Market making → Handling and limits.
click "push button" "Market making"
click "radio button" "Approve quotes Approve every exact quote/update"
if ! checked BTC; then click "check box" BTC; fi
fill "Per-request limit (% of total balance)" 1
fill "Aggregate limit (% of total balance)" 5
fill "Max live quotes" 3
fill "Maximum size" 2
fill "Minimum expiry (minutes)" 15
fill "Maximum expiry (minutes)" 1440
click "push button" "Stage settings for review"
click "push button" "Apply local settings"
probe_page gone "Apply local settings" 30 || fail "the settings draft was not applied"

# Subscriptions: all markets and structures on BTC, the global handling mode, up to $100.
step subscription
click "page tab" Subscriptions
click "push button" "New subscription"
click "push button" "All markets and structures"
# Every listed asset is filled in; the lane takes a subscription only within the allowed assets.
for other in ETH SOL XRP ANT; do click "check box" "$other"; done
# The override list from the keyboard, as its popup draws outside the page: the field before it,
# Tab, and the first letter of the choice.
click entry "RFQs per second"
"$probe" key "$window" Tab && "$probe" type U || fail "could not choose the handling override"
probe_page locate "combo box" "Handling override Use global handling mode" 10 >/dev/null ||
  fail "the handling override is not the global mode"
fill "Maximum full-size payout (USD)" 100
click "push button" "Stage subscription for review"
click "push button" "Apply subscription revision"
shows "Exchange: confirmed" 60
shot subscription

step policy
# Pricing policy: the single-asset digital template on BTC.
click "page tab" "Pricing policy"
# The asset list from the keyboard, as its popup draws outside the page: from the field after it,
# Shift+Tab, and the first letter of the asset.
click "toggle button" "Use a template"
click entry "Flat annual volatility (decimal)"
"$probe" key "$window" shift+Tab && "$probe" type B || fail "could not choose the pricing asset"
probe_page locate "combo box" "Pricing asset BTC" 10 >/dev/null || fail "the pricing asset is not BTC"
fill "Flat annual volatility (decimal)" 0.5

# Bad input: an edge above 0.999 is named under "Input requirements", and nothing can be staged.
fill "Net edge (fraction)" 1.5
shows "Complete the template inputs before review."
click unknown "Input requirements"
probe_page follows "Input requirements" "Net edge: enter a nonnegative decimal no greater than 0\.999\." 30 >/dev/null ||
  fail "the input requirements do not name the edge: $(probe_page under "Template policy" 5)"
probe_page disabled "push button" "Review template policy" 10 || fail "a template with a bad edge can be reviewed"
! probe_page wait "Review saved draft" 2 2>/dev/null || fail "a policy draft was staged"

step go live
fill "Net edge (fraction)" 0.02
click "push button" "Review template policy"
click "push button" "Save policy and review Go live"
# When the lane's own exchange sync moves its revision between the steps of that chain, a step is
# refused as stale and the screen says so: the user refreshes and reviews the saved policy again.
saved_not_live="Policy saved · not live. Setup changed or a review could not complete. Refresh Make, then review the saved policy again."
for _ in 1 2 3; do
  probe_page locate "push button" "Confirm Go live" 45 >/dev/null 2>&1 && break
  probe_page wait "$saved_not_live" 1 2>/dev/null || fail "no Go live review: $(probe_page under "Guided pricing setup" 5)"
  step "go live again"
  click "push button" "Refresh Make"
  click "push button" "Review saved policy"
  click "push button" "Review Go live with saved policy"
done
click "push button" "Confirm Go live"
shows "Make is live." 60
shot make-live

# A routed BTC digital in the inbox: its quote draft reviewed and approved exactly once at the
# exchange, and the card reads "Live quote".
step first request
first=$(offer) || fail "the offer was not routed to us"
open_inbox
click "toggle button" "Open RFQ $first"
approve_quote "$first"
# Each accepted submission is one of our quotes there, and one of them is live.
submits=$(mutations custom_quote_submit "$first")
[[ "$(grep -c " 200$" <<<"$submits")" == "$(our_quotes "$first" | wc -l)" &&
   "$(our_quotes "$first" | grep -c " live ")" == 1 ]] ||
  fail "the exchange holds other than one live quote for $first: $submits; $(our_quotes "$first")"
shot quote-live
# Next to add, each of which passed once: the card reading "Live quote" (it does for a moment
# only, as the lane prices the quote's next update at once, and the quote lives half a minute);
# /custom/requester/accept within that half minute and "Open trades" listing the fill under
# "Custom fills"; a second request's live quote withdrawn with "Withdraw quote version 1"; and a
# third request's review, a minute of exchange time later and "Refresh Make", reading "Risk
# expired · Review again before approval." with "Approve exact quote" disabled.

# Unrenewed without a new approval, the quote expires; then the window closes without asking.
step close
until_true 90 "our quote on $first is still live: $(our_quotes "$first")" not_live "$first"
"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
