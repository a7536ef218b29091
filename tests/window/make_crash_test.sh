#!/usr/bin/env bash
# The application killed in the middle of publishing a quote, restarted on the same data and
# keyring: (a) with the quote's journal entry on disk and its request held at the exchange,
# unapplied; (b) with the quote applied and only its answer held. Each time, once the restart has
# synchronised, the entry is settled under its update id, the exchange holds one quote of ours for
# the RFQ and none of ours is live there any more, the subscription, policy and settings are as
# before, and after Resume a new offer is published.
#
# Publishing needs go-live, which reaches the Make lane through the core's agent control.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"
source "$(dirname "$0")/drive.sh"
source "$(dirname "$0")/make_lane.sh"

# What a crash must leave as it was: the subscriptions, the policy and the settings.
configuration() {
  py 'import json, sys
s = json.loads(sys.argv[1])["ok"]
print(json.dumps({"subscriptions": [[v["id"], v["serverId"], v["version"], v["reviewed"]] for v in s["subscriptions"]],
                  "policy": s["policy"]["active"], "settings": s["settings"],
                  "configuration": s["configurationRevision"]}, sort_keys=True))' "$(snapshot)"
}

# The update ids of the quote submissions for RFQ $1 in the exchange's mutation log, one a line.
submissions() {
  control GET /custom/mutations | py 'import json, sys
for m in json.load(sys.stdin)["mutations"]:
    if m["operation"] == "custom_quote_submit" and (m["payload"] or {}).get("rfq_id") == sys.argv[1]:
        print(m["update_id"])' "$1" | sort -u
}
held() { control GET /route/held | grep -q "$1"; }
# The phase of the journal's entry with update id $1.
journal_phase() {
  py 'import json, sys, glob
for path in glob.glob(sys.argv[1] + "/**/*.wire", recursive=True):
    for m in json.load(open(path)).get("mutations", []):
        if m.get("updateId") == int(sys.argv[2]):
            print(m.get("phase"))' "$XDG_DATA_HOME" "$1"
}

start_exchange "$HOME/sim-state.json"
start_driven "$artifacts/stderr-1.txt"
sign_in_and_sync
open_btc_to_custom_quotes
# Settings, a subscription published to the exchange, a policy, the configuration reviewed; after
# the sync that follows, go live.
configure
go_live

# An offer is priced by the policy and quoted.
rfq=$(offer)
until_true "$step_seconds" "the first offer was not quoted: $(item_of "$rfq")" quoted "$rfq"

run=1
for mode in hold hold_after_apply; do
  before=$(configuration)
  rfq=$(offer "{\"mode\":\"$mode\"}")
  until_true "$step_seconds" "$mode: the quote request was not held" held "$rfq"
  update_id=$(submissions "$rfq" | head -1)
  if [[ "$mode" == hold ]]; then
    [[ -z "$update_id" ]] || fail "hold: the exchange logged the held quote as a mutation"
  else
    [[ -n "$update_id" ]] || fail "hold_after_apply: the exchange did not apply the quote"
  fi
  journal=$(find "$XDG_DATA_HOME" -name '*.wire')
  grep -q "$rfq" $journal || fail "$mode: the quote is not journaled before the crash"
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  stop_driving

  start_driven "$artifacts/stderr-$((++run)).txt"
  until_true "$step_seconds" "$mode: the restart did not restore the account" signed_in
  until_true "$step_seconds" "$mode: the restart did not synchronise" make_notice_is "$synced"
  ids=$(submissions "$rfq")
  [[ -n "$ids" && "$ids" != *$'\n'* ]] || fail "$mode: not one update id for the quote: $ids"
  [[ -z "$update_id" || "$ids" == "$update_id" ]] || fail "$mode: the quote was sent again under another id: $ids"
  phase=$(journal_phase "$ids")
  [[ "$phase" == confirmed || "$phase" == failed ]] || fail "$mode: the entry is not settled: $phase; $(cat $journal)"
  (( $(our_quotes "$rfq" | wc -l) <= 1 )) || fail "$mode: more than one quote of ours: $(our_quotes "$rfq")"
  ! our_quotes "$rfq" | grep -q live || fail "$mode: the drain left our quote live"
  [[ "$(configuration)" == "$before" ]] || fail "$mode: the configuration changed: $(configuration) against $before"

  act '{"action":"resume"}' >/dev/null
  next=$(offer)
  until_true "$step_seconds" "$mode: no quote after Resume: $(item_of "$next")" quoted "$next"
done

stop_driving
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-$run.txt"
echo "make crash test passed"
