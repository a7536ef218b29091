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

readonly synced="Exchange sync complete. Explicit Resume is required before Make can publish."
readonly btc='{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}'
readonly rules='{"blockKind":"digital","netEdge":"0.01"},{"blockKind":"call_spread","netEdge":"0.02"}'
readonly policy="{\"version\":\"policy/v1\",\"model\":\"lognormal-marginals/v1\",\"assets\":[{\"context\":$btc,\"vol\":[{\"horizonMs\":900000,\"sigma\":\"0.5\"},{\"horizonMs\":2592000000,\"sigma\":\"0.5\"}]}],\"correlations\":[],\"rules\":[$rules],\"coverage\":{\"minHorizonMs\":900000,\"maxHorizonMs\":2592000000,\"maxSize\":\"5\",\"maxPayoutUsd\":\"100000\"},\"priceMaxAgeMs\":2000,\"modelMaxAgeMs\":3600000,\"quoteValidityMs\":15000,\"maxMoveBps\":\"50\"}"
readonly settings='{"mode":"automatic","limits":{"maxLiveQuotes":10,"allowedAssets":["BTCUSDT"],"perRfqBps":1000,"aggregateBps":5000,"maxSize":"5","minExpiryMs":900000,"maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512}'
readonly filters='{"assets":["BTCUSDT"],"allowCombinations":false,"blockKinds":["digital","call_spread"],"minExpiryMs":900000,"maxExpiryMs":86400000,"maxPayoutUsd":"500.000000","rfqsPerSecond":5}'

py() { /usr/bin/python3 -c "$@"; }
snapshot() { make_call "$account" '{"action":"snapshot"}'; }
make_notice_is() { [[ "$(field "$(snapshot)" ok notice)" == "\"$1\"" ]]; }
signed_in() { [[ "$(field "$(app_snapshot)" ok signedIn)" == true ]]; }
subscription_confirmed() { [[ "$(field "$(snapshot)" ok subscriptions 0 remoteState)" == '"confirmed"' ]]; }

# act INPUT_JSON: the Make action at the lane's current revision (again when the lane's own step
# moved the revision in between); its reply, which must be a success.
act() {
  local revision input reply
  for _ in 1 2 3 4 5; do
    revision=$(field "$(snapshot)" ok revision)
    input=$(py 'import json, sys; v = json.loads(sys.argv[1]); v["expectedRevision"] = int(sys.argv[2]); print(json.dumps(v))' "$1" "$revision")
    reply=$(make_call "$account" "$input")
    [[ "$(field "$reply" err code)" == '"staleRevision"' ]] || break
  done
  [[ "$(field "$reply" ok)" != null ]] || fail "$(field "$input" action) was refused: $reply"
  echo "$reply"
}

# What a crash must leave as it was: the subscriptions, the policy and the settings.
configuration() {
  py 'import json, sys
s = json.loads(sys.argv[1])["ok"]
print(json.dumps({"subscriptions": [[v["id"], v["serverId"], v["version"], v["reviewed"]] for v in s["subscriptions"]],
                  "policy": s["policy"]["active"], "settings": s["settings"],
                  "configuration": s["configurationRevision"]}, sort_keys=True))' "$(snapshot)"
}

# A simulated requester's BTC digital at the money, 20 minutes out, routed to us; its id.
offer() {
  local body
  body=$(py 'import json, sys
now, price = int(sys.argv[1]), float(sys.argv[2])
structure = {"version": "structure/v1", "expiry": (now + 20 * 60000) // 60000 * 60000 + 60000, "size": "2",
             "assets": [json.loads(sys.argv[3])],
             "payoff": {"sum": [{"kind": "digital", "asset": "BTCUSDT", "direction": "above",
                                 "strike": str(round(price / 100) * 100), "payout_usd": "100"}]}}
print(json.dumps({"structure": structure, "side": "buy", "window_s": 600}))' \
    "$(control GET /status | py 'import json, sys; print(json.load(sys.stdin)["now"])')" \
    "$(app_snapshot | py 'import json, sys
print(next(p["price"] for p in json.load(sys.stdin)["ok"]["market"]["prices"] if p["symbol"] == "BTCUSDT"))')" "$btc")
  control POST /custom/offer "$body" | py 'import json, sys; print(json.load(sys.stdin)["rfq_id"])'
}
# Our quotes on RFQ $1 at the exchange, as "status" lines.
our_quotes() {
  control GET /custom/rfqs | py 'import json, sys
for r in json.load(sys.stdin)["rfqs"]:
    if r["rfq_id"] == sys.argv[1]:
        for q in r["quotes"]:
            if q["maker"] == "self": print(q["status"])' "$1"
}
quoted() { [[ "$(our_quotes "$1" | grep -c live)" == 1 ]]; }
# The lane's inbox item of RFQ $1: its status and reason.
item_of() {
  py 'import json, sys
for i in json.loads(sys.argv[1])["ok"]["inbox"]:
    if i["rfqId"] == sys.argv[2]: print(i["status"], i["reason"], i["quote"])' "$(snapshot)" "$1"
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
click "push button" "Sign in"
shows Connected 60
until_true 30 "never signed in" signed_in
account=$(field "$(app_snapshot)" ok accountId | tr -d '"')
until_true 30 "the first sync did not complete" make_notice_is "$synced"

# BTCUSDT open to custom quotes up to size 5 in the account's asset settings, as the asset
# settings screen would save them.
asset_settings() { find "$XDG_DATA_HOME" -path '*asset-settings/real/*.json' | head -1; }
has_asset_settings() { [[ -n "$(asset_settings)" ]]; }
until_true 30 "the account has no asset settings" has_asset_settings
py 'import json, os, sys
path = sys.argv[1]
saved = json.load(open(path))
entry = saved["assets"].get("BTCUSDT") or {"quoteSheets": False, "maxSize": "5", "preMigrationSheetCap": "5",
                                            "preMigrationCustomCap": "5"}
entry.update({"customQuotes": True, "maxSize": "5"})
saved["assets"]["BTCUSDT"] = entry
saved["revision"] += 1
with open(path + ".new", "w") as out:
    json.dump(saved, out, separators=(",", ":"))
os.replace(path + ".new", path)' "$(asset_settings)"

# Settings, a subscription published to the exchange, a policy, the configuration reviewed; after
# the sync that follows, go live.
draft=$(field "$(act "{\"action\":\"stageSettings\",\"settings\":$settings}")" ok settingsDraft revision)
act "{\"action\":\"applySettings\",\"draftVersion\":$draft}" >/dev/null
staged=$(act "{\"action\":\"stageSubscription\",\"id\":null,\"draft\":{\"description\":\"BTC digitals\",\"filters\":$filters,\"modeOverride\":null}}")
read -r subscription draft < <(py 'import json, sys
for s in json.loads(sys.argv[1])["ok"]["subscriptions"]:
    if s["draftRevision"] is not None: print(s["id"], s["draftRevision"])' "$staged")
act "{\"action\":\"applySubscription\",\"draftVersion\":$draft,\"id\":\"$subscription\"}" >/dev/null
until_true 30 "the subscription was not confirmed" subscription_confirmed
draft=$(field "$(act "$(py 'import json, sys; print(json.dumps({"action": "stagePolicy", "json": sys.argv[1]}))' "$policy")")" ok policy draft version)
act "{\"action\":\"applyPolicy\",\"draftVersion\":$draft}" >/dev/null
act '{"action":"reviewConfiguration"}' >/dev/null
until_true 30 "no sync after the configuration review" make_notice_is "$synced"
token=$(field "$(act '{"action":"reviewGoLive"}')" ok goLiveReview token | tr -d '"')
act "{\"action\":\"goLive\",\"reviewToken\":\"$token\"}" >/dev/null

# An offer is priced by the policy and quoted.
rfq=$(offer)
until_true 30 "the first offer was not quoted: $(item_of "$rfq")" quoted "$rfq"

run=1
for mode in hold hold_after_apply; do
  before=$(configuration)
  rfq=$(offer)
  control POST /route/next "{\"method\":\"POST\",\"path\":\"/v1/custom-rfqs/$rfq/quotes\",\"mode\":\"$mode\"}" >/dev/null
  until_true 30 "$mode: the quote request was not held" held "$rfq"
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
  until_true 60 "$mode: the restart did not restore the account" signed_in
  until_true 90 "$mode: the restart did not synchronise" make_notice_is "$synced"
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
  until_true 30 "$mode: no quote after Resume: $(item_of "$next")" quoted "$next"
done

stop_driving
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-$run.txt"
echo "make crash test passed"
