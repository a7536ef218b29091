#!/usr/bin/env bash
# The Make lane of the signed-in application against the simulated exchange in one run, driven
# through the page's "make_action" command as the Make screens would: the lane configured and taken
# live; an offer priced by the policy, quoted, filled and settled; the same with the quote approved
# and with the request approved, each a configuration change taken live again; a withdrawal; STOP,
# which withdraws everything and latches until the next sync and an explicit Resume; and the window
# closed with a quote live, which withdraws it. No "make-snapshot" push repeats the one before it.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"
source "$(dirname "$0")/drive.sh"
source "$(dirname "$0")/make_lane.sh"

live_item() { item_status_is "$1" live; }
# The premium of our live quote on RFQ $1 at the exchange, in micro-USD.
exchange_premium() {
  control GET /custom/rfqs | py 'import json, sys
for r in json.load(sys.stdin)["rfqs"]:
    for q in r["quotes"]:
        if r["rfq_id"] == sys.argv[1] and q["maker"] == "self" and q["status"] == "live": print(q["premium_micro"])' "$1"
}
# The fill closed the item with its quote won.
won() { [[ "$(item_field "$1" status)" == '"closed"' && "$(item_field "$1" quote status)" == '"won"' ]]; }
# The exchange snapshot's custom records hold a settlement of RFQ $1.
settled() {
  app_snapshot | py 'import json, sys
records = json.load(sys.stdin)["ok"]["market"]["custom"]["records"]
sys.exit(not any(s["rfq_id"] == sys.argv[1] for s in records["settlements"].values()))' "$1"
}
# The status at the exchange of quote $2 on RFQ $1.
quote_status() {
  control GET /custom/rfqs | py 'import json, sys
for r in json.load(sys.stdin)["rfqs"]:
    for q in r["quotes"]:
        if r["rfq_id"] == sys.argv[1] and q["quote_id"] == sys.argv[2]: print(q["status"])' "$1" "$2"
}
none_of_ours_live() {
  control GET /custom/rfqs | py 'import json, sys
sys.exit(any(q["status"] == "live" for r in json.load(sys.stdin)["rfqs"] for q in r["quotes"] if q["maker"] == "self"))'
}
# The sequence number of the exchange's last maker mutation, and the quote ids of the single
# withdrawals after sequence number $1, one a line.
last_mutation() {
  control GET /custom/mutations | py 'import json, sys; print(max([m["seq"] for m in json.load(sys.stdin)["mutations"]], default=0))'
}
withdrawals_since() {
  control GET "/custom/mutations?since=$1" | py 'import json, sys
for m in json.load(sys.stdin)["mutations"]:
    if m["operation"] == "custom_quote_withdraw": print(m["payload"]["quote_id"])'
}
withdraw_alls() {
  control GET /custom/mutations | py 'import json, sys
print(sum(1 for m in json.load(sys.stdin)["mutations"] if m["operation"] == "custom_quotes_withdraw_all"))'
}
# The quote draft of RFQ $1 reviewed and approved. A review authorizes only while the account's
# figures it showed still hold, for a minute at most: when they moved before the approval (a slow
# run gives the simulated market time to), or the lane gave the approval up on a wake, the user
# reviews and approves again. So too when the draft's validity ended before the approval reached
# the lane (its quotes are valid for 15 s, and a busy machine can take that long between the
# lane's pricing and the approval): the lane prices the request again, and the user reviews the
# new draft.
approve_quote() {
  local draft valid_until token code
  for _ in 1 2 3 4 5; do
    within "$step_seconds" has_draft "$1" || fail "no quote draft to approve: $(rfq_state "$1")"
    draft=$(item_field "$1" draftQuote revision)
    valid_until=$(item_field "$1" draftQuote validUntil)
    act "{\"action\":\"reviewQuote\",\"rfqId\":\"$1\",\"draftRevision\":$draft}" >/dev/null
    token=$(item_field "$1" quoteReview token)
    code=$(refused "{\"action\":\"approveQuote\",\"rfqId\":\"$1\",\"reviewToken\":$token}")
    [[ "$code" == null ]] && return 0
    [[ "$code" == '"staleRevision"' || "$code" == '"unavailable"' ]] && continue
    [[ "$code" == '"invalidInput"' ]] && (( valid_until <= $(exchange_now) )) || break
    within "$step_seconds" draft_after "$1" "$draft" ||
      fail "the lane did not price the request again after its draft's validity ended: $(rfq_state "$1")"
  done
  fail "the reviewed quote of $1 (draft $draft, valid until $valid_until) was not approved ($code) at $(exchange_now): $(rfq_state "$1")"
}
has_draft() { item_status_is "$1" awaitingQuoteApproval && [[ "$(item_field "$1" draftQuote)" != null ]]; }
# The item of RFQ $1 holds a draft of a later revision than $2.
draft_after() { local now; now=$(item_field "$1" draftQuote revision); [[ "$now" != null ]] && (( now > $2 )); }
# The handling mode changed, a configuration change: the settings draft applied, the review, the
# sync that follows, go-live again.
mode_taken_live() {
  local draft
  draft=$(field "$(act "{\"action\":\"setGlobalMode\",\"mode\":\"$1\"}")" ok settingsDraft revision)
  act "{\"action\":\"applySettings\",\"draftVersion\":$draft}" >/dev/null
  review_configuration
  go_live
}

start_exchange "$HOME/sim-state.json"
start_driven "$artifacts/stderr.txt"
sign_in_and_sync
open_btc_to_custom_quotes
configure
go_live

# Automatic: an offer is priced by the policy and quoted; the requester accepts it, and once the
# structure has expired the settlement is in the account's custom records.
rfq=$(offer)
within "$step_seconds" quoted "$rfq" ||
  fail "the offer was not quoted: $(rfq_state "$rfq")"
within "$step_seconds" live_item "$rfq" ||
  fail "the quoted item is not live: $(rfq_state "$rfq")"
premium=$(item_field "$rfq" quote premiumUsd | tr -d '"')
py 'import sys; from decimal import Decimal
premium = Decimal(sys.argv[1])
sys.exit(not (0 < premium < 200))' "$premium" || fail "the policy priced the digital at $premium"
[[ "$(exchange_premium "$rfq")" == "$(py 'import sys; from decimal import Decimal; print(int(Decimal(sys.argv[1]) * 1000000))' "$premium")" ]] ||
  fail "the exchange holds $(exchange_premium "$rfq") micro-USD against the lane's $premium"
control POST /custom/requester/accept "{\"rfq_id\":\"$rfq\",\"quote_id\":$(item_field "$rfq" quote quoteId)}" >/dev/null
within "$step_seconds" won "$rfq" ||
  fail "the fill did not close the item with its quote won: $(rfq_state "$rfq")"
control POST /clock/advance '{"ms":1380000}' >/dev/null
within "$step_seconds" settled "$rfq" || fail "no settlement of $rfq in the exchange snapshot: $(rfq_state "$rfq")"

# approveQuotes: the lane prices the offer and waits; the user reviews the draft and approves it.
mode_taken_live approveQuotes
approved_quote=$(offer)
within "$step_seconds" has_draft "$approved_quote" ||
  fail "no quote draft to approve: $(rfq_state "$approved_quote")"
[[ -z "$(our_quotes "$approved_quote")" ]] || fail "a quote was published before its approval"
approve_quote "$approved_quote"
# Published: live, or already expired when the run is slow (an approved quote is not renewed
# without a new approval, and its validity may be a couple of seconds).
published() { [[ -n "$(our_quotes "$1")" ]]; }
within "$step_seconds" published "$approved_quote" ||
  fail "the approved quote is not on the exchange: $(rfq_state "$approved_quote")"

# approveRequests: the lane waits for the request's approval, then prices and publishes.
mode_taken_live approveRequests
approved_request=$(offer)
within "$step_seconds" item_status_is "$approved_request" awaitingRequestApproval ||
  fail "no request to approve: $(rfq_state "$approved_request")"
sleep 2
[[ -z "$(our_quotes "$approved_request")" ]] || fail "a quote was published before the request's approval"
token=$(item_field "$approved_request" requestToken)
act "{\"action\":\"approveRequest\",\"rfqId\":\"$approved_request\",\"requestToken\":$token}" >/dev/null
within "$step_seconds" quoted "$approved_request" ||
  fail "the approved request was not quoted: $(rfq_state "$approved_request")"

# The user withdraws that quote.
within "$step_seconds" live_item "$approved_request" ||
  fail "the approved request's item is not live: $(rfq_state "$approved_request")"
version=$(item_field "$approved_request" quote version)
quote_id=$(item_field "$approved_request" quote quoteId | tr -d '"')
seq=$(last_mutation)
reply=$(act "{\"action\":\"withdraw\",\"rfqId\":\"$approved_request\",\"quoteVersion\":$version}")
[[ "$(quote_status "$approved_request" "$quote_id")" == withdrawn ]] ||
  fail "the withdrawn quote is $(quote_status "$approved_request" "$quote_id") at the exchange"
[[ "$(py 'import json, sys
print(next(i["quote"]["status"] for i in json.loads(sys.argv[1])["ok"]["inbox"] if i["rfqId"] == sys.argv[2]))' \
  "$reply" "$approved_request")" == withdrawn ]] || fail "the withdrawal's reply does not show the quote withdrawn"
[[ "$(withdrawals_since "$seq")" == "$quote_id" ]] ||
  fail "the exchange withdrew other quotes than $quote_id: $(withdrawals_since "$seq")"
# It stays withdrawn until the user approves the request again, which quotes it again.
[[ -z "$(our_quotes "$approved_request" | grep live)" ]] || fail "the withdrawn quote was published again"
act "{\"action\":\"approveRequest\",\"rfqId\":\"$approved_request\",\"requestToken\":$(item_field "$approved_request" requestToken)}" >/dev/null
within "$step_seconds" quoted "$approved_request" ||
  fail "the request approved again was not quoted again: $(rfq_state "$approved_request")"

# STOP withdraws every quote of ours and latches the lane: an approval is refused until the next
# sync and an explicit Resume, which publishes again without a new review. An offer the lane holds
# before that sync is restored by it, as is every request still open at the exchange, and waits
# for Resume; one that arrives after the sync waits for its approval. Which of the two the offer
# made here is depends only on how soon the sync runs.
[[ "$(field "$(snapshot)" ok notice)" != "\"$synced\"" ]] || fail "the sync's notice stayed after go-live"
before=$(withdraw_alls)
from=$(wc -l <"$drive_out")
call stop '{}' >/dev/null
(( $(withdraw_alls) > before )) || fail "STOP did not withdraw all"
none_of_ours_live || fail "a quote of ours is live after STOP"
[[ "$(field "$(snapshot)" ok paused)" == true ]] || fail "the lane is not paused after STOP"
after_stop=$(offer)
held_while_latched() { item_status_is "$1" awaitingRequestApproval || item_status_is "$1" restored; }
within "$step_seconds" held_while_latched "$after_stop" ||
  fail "the offer after STOP is not in the inbox: $(rfq_state "$after_stop")"
token=$(item_field "$after_stop" requestToken)
code=$(refused "{\"action\":\"approveRequest\",\"rfqId\":\"$after_stop\",\"requestToken\":$token}")
[[ "$code" == '"unavailable"' ]] || fail "an approval while latched answered $code"
within "$step_seconds" pushed_since "$from" "$synced" ||
  fail "no sync pushed after STOP; the notice is $(field "$(snapshot)" ok notice)"
act '{"action":"resume"}' >/dev/null
within "$step_seconds" item_status_is "$after_stop" awaitingRequestApproval ||
  fail "no request to approve after Resume: $(rfq_state "$after_stop")"
token=$(item_field "$after_stop" requestToken)
act "{\"action\":\"approveRequest\",\"rfqId\":\"$after_stop\",\"requestToken\":$token}" >/dev/null
within "$step_seconds" quoted "$after_stop" ||
  fail "no quote after Resume: $(rfq_state "$after_stop")"

# Every push differs from the one before it.
py 'import json, sys
lines = open(sys.argv[1]).read().split("\n")[:-1]  # whole lines only
digests = [e["digest"] for e in map(json.loads, lines) if e.get("name") == "make-snapshot"]
repeats = [i for i in range(1, len(digests)) if digests[i] == digests[i - 1]]
if len(digests) < 10 or repeats:
    sys.exit(f"{len(digests)} pushes, repeated at {repeats}")' "$drive_out" || fail "a make-snapshot push repeated"

# Closing the window with that quote live withdraws it, and the application exits cleanly.
before=$(withdraw_alls)
stop_driving
"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
(( $(withdraw_alls) > before )) || fail "the quit did not withdraw"
none_of_ours_live || fail "the quit left a quote of ours live"
echo "make end-to-end test passed"
