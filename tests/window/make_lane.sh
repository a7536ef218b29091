# The Make lane of the real application as the window tests drive it: its configuration, its
# actions at the lane's current revision and what the simulated exchange holds of it. Sourced after
# drive.sh; `account` is set by sign_in_and_sync.

readonly synced="Exchange sync complete. Explicit Resume is required before Make can publish."
readonly btc='{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}'
readonly rules='{"blockKind":"digital","netEdge":"0.01"},{"blockKind":"call_spread","netEdge":"0.02"}'
readonly policy="{\"version\":\"policy/v1\",\"model\":\"lognormal-marginals/v1\",\"assets\":[{\"context\":$btc,\"vol\":[{\"horizonMs\":900000,\"sigma\":\"0.5\"},{\"horizonMs\":2592000000,\"sigma\":\"0.5\"}]}],\"correlations\":[],\"rules\":[$rules],\"coverage\":{\"minHorizonMs\":900000,\"maxHorizonMs\":2592000000,\"maxSize\":\"5\",\"maxPayoutUsd\":\"100000\"},\"priceMaxAgeMs\":2000,\"modelMaxAgeMs\":3600000,\"quoteValidityMs\":15000,\"maxMoveBps\":\"50\"}"
readonly settings='{"mode":"automatic","limits":{"maxLiveQuotes":10,"allowedAssets":["BTCUSDT"],"perRfqBps":1000,"aggregateBps":5000,"maxSize":"5","minExpiryMs":900000,"maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512}'
readonly filters='{"assets":["BTCUSDT"],"allowCombinations":false,"blockKinds":["digital","call_spread"],"minExpiryMs":900000,"maxExpiryMs":86400000,"maxPayoutUsd":"500.000000","rfqsPerSecond":5}'
readonly subscription_confirmed_notice="Subscription confirmed by the exchange. Make trading remains paused."

py() { /usr/bin/python3 -c "$@"; }
snapshot() { make_call "$account" '{"action":"snapshot"}'; }
make_notice_is() { [[ "$(field "$(snapshot)" ok notice)" == "\"$1\"" ]]; }
signed_in() { [[ "$(field "$(app_snapshot)" ok signedIn)" == true ]]; }

# with_revision INPUT_JSON: the input with the lane's current revision as its expected one.
with_revision() {
  py 'import json, sys; v = json.loads(sys.argv[1]); v["expectedRevision"] = int(sys.argv[2]); print(json.dumps(v))' \
    "$1" "$(field "$(snapshot)" ok revision)"
}

# The item actions the lane gives up on any wake of its epoch channel, a latch or not: an RFQ of
# the account closing while one runs answers it "unavailable". The page's user would give it again.
readonly raced_actions=" approveRequest stageQuote reviewQuote approveQuote reviewGoLive goLive resume "

# act INPUT_JSON: the Make action at the lane's current revision (again when the lane's own step
# moved the revision in between, or gave up a raced action); its reply, which must be a success.
act() {
  local input reply code
  for _ in 1 2 3 4 5; do
    input=$(with_revision "$1")
    reply=$(make_call "$account" "$input")
    code=$(field "$reply" err code)
    [[ "$code" == '"staleRevision"' ]] && continue
    [[ "$code" == '"unavailable"' && "$raced_actions" == *" $(field "$input" action | tr -d '"') "* ]] || break
    sleep 0.5
  done
  [[ "$(field "$reply" ok)" != null ]] || fail "$(field "$input" action) was refused: $reply"
  echo "$reply"
}

# refused INPUT_JSON: the Make action at the current revision; its error code (null on success).
refused() {
  local input reply
  for _ in 1 2 3 4 5; do
    input=$(with_revision "$1")
    reply=$(make_call "$account" "$input")
    [[ "$(field "$reply" err code)" == '"staleRevision"' ]] || break
  done
  field "$reply" err code
}

# The sign-in through the fake browser, up to the lane's first sync; sets `account`.
sign_in_and_sync() {
  click "push button" "Sign in"
  shows Connected 60
  until_true 30 "never signed in" signed_in
  account=$(field "$(app_snapshot)" ok accountId | tr -d '"')
  until_true 30 "the first sync did not complete" make_notice_is "$synced"
}

# BTCUSDT open to custom quotes up to size 5 in the account's asset settings, as the asset
# settings screen would save them.
asset_settings() { find "$XDG_DATA_HOME" -path '*asset-settings/real/*.json' | head -1; }
has_asset_settings() { [[ -n "$(asset_settings)" ]]; }
open_btc_to_custom_quotes() {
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
}

# Settings (the ones above, or the JSON given), a subscription published to the exchange, a policy
# and the configuration reviewed, up to the sync that follows; sets `subscription`.
configure() {
  local draft staged reply
  draft=$(field "$(act "{\"action\":\"stageSettings\",\"settings\":${1:-$settings}}")" ok settingsDraft revision)
  act "{\"action\":\"applySettings\",\"draftVersion\":$draft}" >/dev/null
  staged=$(act "{\"action\":\"stageSubscription\",\"id\":null,\"draft\":{\"description\":\"BTC digitals\",\"filters\":$filters,\"modeOverride\":null}}")
  read -r subscription draft < <(py 'import json, sys
for s in json.loads(sys.argv[1])["ok"]["subscriptions"]:
    if s["draftRevision"] is not None: print(s["id"], s["draftRevision"])' "$staged")
  # The exchange's read-back confirmed it before the reply. Its notice gives way to the lane's
  # standing warning, the sync's own, until an explicit Resume.
  reply=$(act "{\"action\":\"applySubscription\",\"draftVersion\":$draft,\"id\":\"$subscription\"}")
  [[ "$(field "$reply" ok subscriptions 0 remoteState)" == '"confirmed"' &&
     "$(field "$reply" ok subscriptions 0 serverId)" != null ]] ||
    fail "the subscription was not confirmed by the exchange: $(field "$reply" ok subscriptions 0)"
  case "$(field "$reply" ok notice)" in
    "\"$subscription_confirmed_notice\"" | "\"$synced\"") ;;
    *) fail "the publication's notice is $(field "$reply" ok notice)" ;;
  esac
  draft=$(field "$(act "$(py 'import json, sys; print(json.dumps({"action": "stagePolicy", "json": sys.argv[1]}))' "$policy")")" ok policy draft version)
  act "{\"action\":\"applyPolicy\",\"draftVersion\":$draft}" >/dev/null
  review_configuration
}

# pushed_since LINE NOTICE: the page received a "make-snapshot" with NOTICE after that line of its
# reports. (grep -c reads to the end: an early exit would fail the pipe on the sender's SIGPIPE.)
pushed_since() {
  tail -n +"$(($1 + 1))" "$drive_out" | grep -cF "\"name\":\"make-snapshot\",\"notice\":\"$2\"" >/dev/null
}

# The configuration reviewed, up to the snapshot loop's push of the sync that follows.
review_configuration() {
  local from
  act '{"action":"reviewConfiguration"}' >/dev/null
  from=$(wc -l <"$drive_out")
  until_true 30 "no sync pushed after the configuration review" pushed_since "$from" "$synced"
}

# The go-live review and go-live with its token.
go_live() {
  local token
  token=$(field "$(act '{"action":"reviewGoLive"}')" ok goLiveReview token | tr -d '"')
  act "{\"action\":\"goLive\",\"reviewToken\":\"$token\"}" >/dev/null
}

# A simulated requester's BTC digital at the money, 20 minutes out, routed to us; its id. $1, if
# given, is the exchange's planned answer to our first quote on it (a /route/next body without its
# method and path), set before the offer reaches us.
offer() {
  local body
  body=$(py 'import json, sys
now, price = int(sys.argv[1]), float(sys.argv[2])
structure = {"version": "structure/v1", "expiry": (now + 20 * 60000) // 60000 * 60000 + 60000, "size": "2",
             "assets": [json.loads(sys.argv[3])],
             "payoff": {"sum": [{"kind": "digital", "asset": "BTCUSDT", "direction": "above",
                                 "strike": str(round(price / 100) * 100), "payout_usd": "100"}]}}
body = {"structure": structure, "side": "buy", "window_s": 600}
if sys.argv[4]:
    body["quote_route"] = json.loads(sys.argv[4])
print(json.dumps(body))' \
    "$(exchange_now)" \
    "$(app_snapshot | py 'import json, sys
print(next(p["price"] for p in json.load(sys.stdin)["ok"]["market"]["prices"] if p["symbol"] == "BTCUSDT"))')" "$btc" "${1:-}")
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
# RFQ $1 as the lane and the exchange hold it now, for a failure message: the item's status, reason
# and quote; whether the exchange routed the RFQ to us, its status there and our quotes on it.
rfq_state() {
  echo "item: $(item_of "$1"); at the exchange: $(control GET /custom/rfqs | py 'import json, sys
r = next((r for r in json.load(sys.stdin)["rfqs"] if r["rfq_id"] == sys.argv[1]), None)
if r is None: print("no such RFQ")
else: print("routed", r["routed"], r["status"], "our quotes", [q["status"] for q in r["quotes"] if q["maker"] == "self"])' "$1")"
}
# item_field RFQ PATH…: a value of the lane's inbox item of RFQ, as JSON (null without the item).
item_field() {
  py 'import json, sys
item = next((i for i in json.loads(sys.argv[1])["ok"]["inbox"] if i["rfqId"] == sys.argv[2]), None)
for key in sys.argv[3:]:
    item = item.get(key) if isinstance(item, dict) else None
print(json.dumps(item))' "$(snapshot)" "$@"
}
item_status_is() { [[ "$(item_field "$1" status)" == "\"$2\"" ]]; }
