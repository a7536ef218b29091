#!/usr/bin/env bash
# The Make lane in the real executable, clicked as a user would, against the simulated exchange.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# fill LABEL TEXT: the field called LABEL emptied and TEXT typed into it.
fill() {
  click entry "$1"
  "$probe" key "$window" ctrl+a && "$probe" type "$2" || fail "could not type \"$2\" into \"$1\""
}

# No simulated requester but the test's own: each request routed to the inbox is one it made.
start_exchange "$HOME/sim-state.json" --custom-rfqs-per-minute 0
control POST /custom/market '{"mode":"on"}' >/dev/null
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60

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
sleep 3
probe_page dump >"$artifacts/markets.txt"
click "push button" "Close Settings"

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
sleep 3
probe_page dump >"$artifacts/applied.txt"
shot applied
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
sleep 2
probe_page dump >"$artifacts/subscription-staged.txt"
click "push button" "Apply subscription revision"
shows "Exchange: confirmed" 60
shot subscription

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

fill "Net edge (fraction)" 0.02
click "push button" "Review template policy"
click "push button" "Save policy and review Go live" 
click "push button" "Confirm Go live"
shows "Make is live." 60
shot make-live
"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
