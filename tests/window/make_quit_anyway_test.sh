#!/usr/bin/env bash
# "Quit anyway" while the exchange withdraws none of the account's live quotes, then a restart on
# the same data and keyring: the account is back latched and stopped, with the long warning, and
# the lane tries to withdraw before anything else; once a withdrawal and the sync complete, the
# marker is gone and the lane asks for an explicit Resume.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"
source "$(dirname "$0")/drive.sh"

readonly long_warning="Quotes may still be live: Retry withdraw. A previous exit left withdrawal unconfirmed. Exchange sync and explicit Resume are required."
readonly synced="Exchange sync complete. Explicit Resume is required before Make can publish."
markers() { find "$XDG_DATA_HOME" -name '*.withdrawal-pending' 2>/dev/null; }
make_notice() { field "$(make_call "$account" '{"action":"snapshot"}')" ok notice; }
make_notice_is() { [[ "$(make_notice)" == "$1" ]]; }
signed_in() { [[ "$(field "$(app_snapshot)" ok signedIn)" == true ]]; }
# The withdraw-alls the exchange received, on either channel.
withdraw_alls() {
  control GET "/custom/mutations" | /usr/bin/python3 -c '
import json, sys
print(sum(1 for m in json.load(sys.stdin)["mutations"] if m["operation"] == "custom_quotes_withdraw_all"))'
}

start_exchange "$HOME/sim-state.json"
start_driven "$artifacts/stderr-1.txt"
click "push button" "Sign in"
shows Connected 60
until_true "$step_seconds" "the first run never signed in" signed_in
account=$(field "$(app_snapshot)" ok accountId | tr -d '"')
# The lane's first step synchronises with the exchange, which offers making.
until_true "$step_seconds" "the first run never synchronised: $(make_notice)" make_notice_is "\"$synced\""

# A quote of the account is live on an RFQ (placed at the exchange itself: the lane publishes only
# after go-live), and the exchange withdraws nothing; closing asks; "Quit anyway" leaves the
# marker and exits.
rfq=$(control POST /custom/offer '{"window_s":600}' | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["rfq_id"])')
control POST /custom/rival/quote "{\"rfq_id\":\"$rfq\",\"maker\":\"self\"}" >/dev/null
control POST /custom/withdraw-nothing '{"count":1000}' >/dev/null
before=$(withdraw_alls)
stop_driving
"$probe" close "$window"
read -r dialog _ < <("$probe" wait "Quotes may still be live" 30) || fail "no dialog after the close"
(( $(withdraw_alls) > before )) || fail "the quit did not try to withdraw"
"$probe" key "$dialog" shift+Tab || fail "could not move the focus"
"$probe" key "$dialog" space || fail "could not press Quit anyway"
exits_cleanly "$artifacts/stderr-1.txt"
[[ -n "$(markers)" ]] || fail "Quit anyway left no withdrawal-pending marker"

# The next start, while the exchange still withdraws nothing: the account is back stopped with the
# long warning, and the lane's first steps try to withdraw before anything else, in vain.
before=$(withdraw_alls)
start_driven "$artifacts/stderr-2.txt"
until_true "$step_seconds" "the restart did not restore the account" signed_in
snapshot=$(app_snapshot)
[[ "$(field "$snapshot" ok stopped)" == true ]] || fail "the restart is not stopped: $snapshot"
[[ "$(field "$snapshot" ok startupError)" == "\"$long_warning\"" ]] ||
  fail "the restart does not give the long warning: $(field "$snapshot" ok startupError)"
withdrew() { (( $(withdraw_alls) > before )); }
until_true "$step_seconds" "the restart's first step did not withdraw first" withdrew
sleep 3
[[ -n "$(markers)" ]] || fail "the marker went before the sync"
[[ "$(make_notice)" != "\"$synced\"" ]] || fail "the lane synchronised while its quotes may be live"
[[ "$(field "$(app_snapshot)" ok startupError)" == "\"$long_warning\"" ]] || fail "the long warning went before the sync"

# The exchange comes back withdrawing again: the withdrawal and the sync complete, the marker is
# gone, the lane asks for an explicit Resume, and the core stays stopped until it is given.
stop_exchange
start_exchange "$HOME/sim-state.json"
until_true "$step_seconds" "the sync did not complete: $(make_notice)" make_notice_is "\"$synced\""
[[ -z "$(markers)" ]] || fail "the sync left the marker: $(markers)"
[[ "$(field "$(app_snapshot)" ok stopped)" == true ]] || fail "the sync resumed by itself"

stop_driving
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-2.txt"
echo "make quit anyway test passed"
