#!/usr/bin/env bash
# The Make lane in the real executable, clicked as a user would, against the simulated exchange
# with its custom market on and no requester but the test. Signed in, BTC opened to custom quotes
# in Settings → Markets. "Market making" → "Handling and limits": "Approve quotes", BTC, 1 % and
# 5 %, 3 live quotes, size 2, 15 to 1,440 minutes, staged and applied. Subscriptions: "All markets
# and structures" narrowed to BTC (the lane takes only allowed assets), the global handling mode
# and a $100 payout, staged and applied until the exchange confirms it; the status strip's
# "Subscriptions", "Inbox" and "Live quotes" are read by their accessible names and values, there
# and once a quote is live. Pricing policy: the single-asset digital template on BTC at
# volatility 0.5 — an edge of 1.5 is listed under "Complete the template inputs before review.",
# "Review template policy" stays disabled and nothing is staged — then edge 0.02, reviewed, saved
# and taken live ("Make is live."). Then three BTC digitals routed to the inbox:
# - the first one's quote draft refreshed, reviewed and approved: the exchange holds one live quote
#   for it and its card reads "Live quote"; the requester accepts that quote, the exchange fills
#   it, and "Open trades" lists the sale under "Custom fills" at the quote's premium;
# - the second one's quote approved until live, then "Withdraw quote version N": the exchange
#   receives that withdrawal and the quote is no longer live;
# - the third one's quote reviewed, the exchange's clock a minute on (the request's window still
#   open) and "Refresh Make": "Risk expired · Review again before approval." with "Approve exact
#   quote" disabled, and nothing published.
# Killed with kill -9 and started on the same data, once synchronised: the first request's card
# reads "Filled" and "Approve quotes", and so does its detail, with the published quote filled.
# With none of our quotes live, the window closes cleanly without asking.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# A failure leaves a screenshot of the window as it was.
fail() {
  [[ -z "${window:-}" ]] || "$probe" shot "$window" "$artifacts/failed.png" >/dev/null 2>&1 || true
  echo "FAIL: $*" >&2
  exit 1
}

# fill LABEL TEXT: the field called LABEL emptied and TEXT typed into it.
fill() {
  click entry "$1"
  "$probe" key "$window" ctrl+a && "$probe" type "$2" || fail "could not type \"$2\" into \"$1\""
}

py() { /usr/bin/python3 -c "$@"; }
# Notes the time of each step in the artifacts, to read where a slow or failed run spent its time.
step() { echo "$(date +%T) $*" >>"$artifacts/steps.txt"; }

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
# The ids of the quotes that the exchange's accepted submissions on RFQ $1 made or updated.
submitted() {
  control GET /custom/mutations | py 'import json, sys
print(" ".join(sorted({m["answer"]["quote_id"] for m in json.load(sys.stdin)["mutations"]
                       if m["operation"] == "custom_quote_submit" and m["status"] == 200
                       and m["payload"]["rfq_id"] == sys.argv[1]})))' "$1"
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
# In the open RFQ, the lane's quote draft refreshed and reviewed.
review_quote() {
  step "reviewing the quote of $1"
  click "push button" "Refresh quote draft"
  click "push button" "Review exact quote draft"
}
# In the open RFQ, the quote reviewed and approved until the exchange holds our live quote. An
# approval is refused when the account's figures moved since the review, and a draft is valid for
# half a minute: the user refreshes and reviews again. With a screenshot name, until the card is
# also seen reading "Live quote", and shot while it does: in this mode the lane prices the quote's
# next update at once, and the card reads "Live quote" only until then. When the probe was too
# slow to see it, or it was gone again before the screenshot, the user approves that update, and
# the card reads it again.
approve_quote() {
  local rfq="$1" shot_name="${2:-}" catcher="" point
  for _ in 1 2 3 4 5 6; do
    review_quote "$rfq"
    if [[ -n "$shot_name" ]]; then
      probe_page catch "Live quote" "Custom RFQ Inbox" 20 "$probe" shot "$window" "$artifacts/$shot_name.png" \
        >/dev/null 2>"$artifacts/catch.txt" &
      catcher=$!
    fi
    # The review's figures may change before the click (a quote of ours expiring releases its
    # collateral): the screen then asks for a fresh review.
    if ! point=$(probe_page locate "push button" "Approve exact quote" 15 2>/dev/null); then
      step "the quote of $rfq could not be approved: $(probe_page under "Quote actions" 5 | xargs)"
      [[ -z "$catcher" ]] || { kill "$catcher" 2>/dev/null; wait "$catcher" || true; }
      continue
    fi
    # shellcheck disable=SC2086
    "$probe" click $point
    if [[ -z "$catcher" ]]; then
      within 20 exchange_live "$rfq" && return 0
    elif wait "$catcher"; then
      within 10 exchange_live "$rfq" && return 0
      fail "the card of $rfq read \"Live quote\" but the exchange holds none: $(our_quotes "$rfq")"
    else
      step "the card of $rfq was not seen reading \"Live quote\" for its screenshot: $(tail -1 "$artifacts/catch.txt"); exchange: $(our_quotes "$rfq")"
    fi
  done
  fail "the quote of $rfq did not go live${shot_name:+, or its card was never seen reading \"Live quote\"}: $(probe_page under "RFQ $rfq" 5)"
}
exchange_live() { [[ -n "$(live_quote "$1")" ]]; }
# RFQ $1's status at the exchange.
rfq_status() {
  control GET /custom/rfqs | py 'import json, sys
print(next((r["status"] for r in json.load(sys.stdin)["rfqs"] if r["rfq_id"] == sys.argv[1]), ""))' "$1"
}
rfq_filled() { [[ "$(rfq_status "$1")" == filled ]]; }
# Our quote $2 on RFQ $1 at the exchange is in status $3.
quote_is() { our_quotes "$1" | grep -q "^$2 $3 "; }
# None of our quotes is live at the exchange.
none_live() {
  control GET /custom/rfqs | py 'import json, sys
sys.exit(any(q["maker"] == "self" and q["status"] == "live" for r in json.load(sys.stdin)["rfqs"] for q in r["quotes"]))'
}
# The premium of our quote $2 on RFQ $1 as the exchange writes it (decimal USD).
premium_of() {
  control GET /custom/rfqs | py 'import json, sys
from decimal import Decimal
for r in json.load(sys.stdin)["rfqs"]:
    for q in r["quotes"]:
        if r["rfq_id"] == sys.argv[1] and q["quote_id"] == sys.argv[2]:
            print(format((Decimal(q["premium_micro"]) / 1000000).normalize(), "f"))' "$1" "$2"
}
# The texts below node $1 hold the texts given after it one after another.
in_order_under() {
  local node="$1"
  shift
  probe_page under "$node" 5 | py '
import sys
lines, want = sys.stdin.read().splitlines(), sys.argv[1:]
sys.exit(0 if any(lines[i:i + len(want)] == want for i in range(len(lines))) else 1)' "$@"
}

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
# Markets stages the Make settings on the lane's current revision: a Make sync landing between the
# screen's load and the review does not refuse it, so the first review stands.
if ! checked "Custom quotes BTCUSDT"; then click "check box" "Custom quotes BTCUSDT"; fi
fill "Shared max size BTCUSDT" 5
click "push button" "Review asset changes"
probe_page wait "Discard asset review" 20 >/dev/null 2>&1 ||
  fail "no asset review: $(probe_page under "Shared asset settings" 5)"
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
# No agent program is connected in this run: describing the filters waits for one and says where.
shows "Describing filters needs your agent. Connect it in Agent settings, or build the filters below."
click "push button" "All markets and structures"
# Every listed asset is filled in; the lane takes a subscription only within the allowed assets,
# and the editor names the others.
probe_page match "Not open to custom quotes in the applied Make settings: .*" 10 >/dev/null ||
  fail "the editor does not name the assets not open to custom quotes"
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
# Paused before the first Resume, the lane still says what the exchange answered.
shows "Subscription confirmed by the exchange. Make trading remains paused." 60
shows "Exchange: confirmed" 60
# The status strip's figures are read as a screen reader reads them: each by its name and value.
shows "Subscriptions: 1 on locally, 1 confirmed by the exchange"
shows "Inbox: 0"
probe_page match "Live quotes: 0 of [1-9][0-9]*" 30 >/dev/null || fail "the strip does not read the live quotes"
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

# Bad input: an edge above 0.999 is named beside the disabled review, and nothing can be staged.
fill "Net edge (fraction)" 1.5
shows "Complete the template inputs before review."
shows "Net edge: enter a nonnegative decimal no greater than 0.999."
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
  # When the setup context did not move, the refused chain's review stays open, outdated ("Policy
  # or setup changed. Review the current policy again."): "Edit inputs" closes it, as a user would.
  if ! probe_page locate "push button" "Review saved policy" 5 >/dev/null 2>&1; then
    click "push button" "Edit inputs"
  fi
  click "push button" "Review saved policy"
  click "push button" "Review Go live with saved policy"
done
click "push button" "Confirm Go live"
shows "Make is live." 60
shot make-live

# A routed BTC digital in the inbox: its quote draft reviewed and approved; the exchange holds one
# live quote for it, and the card reads "Live quote".
step first request
first=$(offer) || fail "the offer was not routed to us"
open_inbox
click "toggle button" "Open RFQ $first"
approve_quote "$first" quote-live
probe_page match "Inbox: [1-9][0-9]*" 30 >/dev/null || fail "the strip does not read the inbox's count"
probe_page match "Live quotes: [1-9][0-9]* of [1-9][0-9]*.*" 30 >/dev/null || fail "the strip does not read a live quote"
# Each accepted submission made or updated one of our quotes there, and one of them is live.
[[ "$(submitted "$first")" == "$(our_quotes "$first" | awk '{ print $1 }' | LC_ALL=C sort | xargs)" &&
   "$(our_quotes "$first" | grep -c " live ")" == 1 ]] ||
  fail "the exchange holds other than one live quote for $first: $(mutations custom_quote_submit "$first"); $(our_quotes "$first")"

# The requester accepts that quote within its life; the exchange fills it, and "Open trades" lists
# the maker's fill under "Custom fills": sold, at the quote's premium.
step "requester accepts"
quote=$(live_quote "$first")
control POST /custom/requester/accept "$(py 'import json, sys
print(json.dumps({"rfq_id": sys.argv[1], "quote_id": sys.argv[2]}))' "$first" "$quote")" >/dev/null
within 30 rfq_filled "$first" || fail "the exchange did not fill $first: $(rfq_status "$first"); $(our_quotes "$first")"
quote_is "$first" "$quote" won || fail "the filled quote is not ours: $(our_quotes "$first")"
premium=$(premium_of "$first" "$quote")
click "push button" "Open trades"
within 60 in_order_under "Custom fills" Sell "\$$premium" ||
  fail "Custom fills does not list the sale at \$$premium: $(probe_page under "Open trades" 5)"
probe_page scroll "Custom fills" 10 || fail "could not scroll to Custom fills"
shot custom-fill

# A second request's live quote, withdrawn by the user: the exchange receives that withdrawal and
# the quote is no longer live.
step second request
click "push button" "Market making"
second=$(offer) || fail "the second offer was not routed to us"
open_inbox
click "toggle button" "Open RFQ $second"
approve_quote "$second"
quote="" version=""
read -r quote _ version < <(our_quotes "$second" | awk '$2 == "live"') || true
[[ -n "$quote" ]] || fail "the quote of $second was no longer live to withdraw: $(our_quotes "$second")"
# The lane prices the quote's next update at once, which moves the controls when it arrives: the
# user clicks once the screen holds the published quote and that update's review.
shows "Published quote $quote · version $version · live" 20
probe_page enabled "push button" "Approve exact quote" 20 >/dev/null || (( $? == 1 )) ||
  fail "no update of the quote of $second came to review: $(probe_page under "RFQ $second" 5)"
step "withdrawing the quote of $second"
click "push button" "Withdraw quote version $version"
withdrawn() { mutations custom_quote_withdraw "$quote" | grep -q " 200$"; }
within 30 withdrawn ||
  fail "the exchange received no withdrawal of $quote: $(mutations custom_quote_withdraw "$second"); $(probe_page under "RFQ $second" 5)"
quote_is "$second" "$quote" withdrawn || fail "the withdrawn quote is $(our_quotes "$second") at the exchange"
shows "Published quote $quote · version $version · withdrawn" 30

# Bad input: a third request's quote reviewed, then the exchange's clock a minute on (its window,
# ten minutes, still open) and Make refreshed: the risk review has expired, and the quote cannot be
# approved until it is reviewed again.
step third request
third=$(offer) || fail "the third offer was not routed to us"
open_inbox
click "toggle button" "Open RFQ $third"
for _ in 1 2 3; do
  review_quote "$third"
  probe_page locate "push button" "Approve exact quote" 30 >/dev/null 2>&1 && break
done
probe_page locate "push button" "Approve exact quote" 1 >/dev/null 2>&1 ||
  fail "the quote of $third could not be approved after its review: $(probe_page under "RFQ $third" 5)"
control POST /clock/advance '{"ms":60000}' >/dev/null
[[ "$(rfq_status "$third")" == open ]] || fail "the window of $third closed: $(rfq_status "$third")"
click "push button" "Refresh Make"
shows "Risk expired · Review again before approval." 60
probe_page scroll "Risk expired · Review again before approval." 10 || fail "could not scroll to the risk's expiry"
probe_page disabled "push button" "Approve exact quote" 10 ||
  fail "an expired risk review can be approved: $(probe_page under "RFQ $third" 5)"
shot risk-expired
[[ -z "$(our_quotes "$third")" ]] || fail "a quote was published for $third: $(our_quotes "$third")"

# Killed with kill -9 and started again on the same data: once the lane has synchronised, the
# first request's card still reads "Filled" under the handling mode it was quoted under, and its
# detail says the same of the request and its published quote, as "Open trades" does.
step "kill -9 and restart"
won="" won_version=""
read -r won _ won_version < <(our_quotes "$first" | awk '$2 == "won"') || true
[[ -n "$won" ]] || fail "no won quote of ours for $first: $(our_quotes "$first")"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
mv "$artifacts/stderr.txt" "$artifacts/stderr-killed.txt"
start_app "$artifacts/stderr.txt"
shows Connected 90
click "push button" "Market making"
shows "Exchange sync complete. Explicit Resume is required before Make can publish." 90
open_inbox
# The texts of the inbox card of RFQ $1, one a line: after the card before it, up to its own
# "Open RFQ" button. The mode's eyebrow reads in capitals there, as the page sets it.
card_of() {
  probe_page under "Custom RFQ Inbox" 5 | py 'import sys
card = []
for line in sys.stdin.read().splitlines():
    if line == "Open RFQ " + sys.argv[1]:
        print("\n".join(card))
        sys.exit(0)
    card = [] if line.startswith("Open RFQ ") else card + [line]
sys.exit(1)' "$1"
}
filled_card() { card_of "$first" | grep -qx Filled && card_of "$first" | grep -qix "Approve quotes"; }
within 30 filled_card || fail "after the restart the card of $first reads: $(card_of "$first" | xargs)"
click "toggle button" "Open RFQ $first"
shows "Taker buys; you sell · Approve quotes · Filled" 30
shows "Published quote $won · version $won_version · filled" 30
shot filled-after-restart

# With none of our quotes live, the window closes without asking.
step close
within 60 none_live || fail "a quote of ours is still live: $(control GET /custom/rfqs)"
"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
