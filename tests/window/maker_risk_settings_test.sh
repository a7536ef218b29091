#!/usr/bin/env bash
# The "Maker risk" settings in the real executable against the simulated exchange, live on BTC
# through the agent's path. App monitor: "Recommended limits" reviewed and saved (it needs the live
# sheet). Size and fills: opted in with BTC, reviewed and saved, and the exchange holds exactly that
# policy; a second review saved after another device changed the limits at the exchange is refused
# as a conflict and overwrites nothing. Loss limits: "Daily loss" for the whole account at 12.5,
# whose exact request carries 12500000 micro-USD, confirmed, and the exchange holds it. The account
# menu's "Portfolio ↗" hands the portfolio page to the browser.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

# The text of the entry with this accessible name. The whole dump is read before the first match
# is printed: stopping at the match would close the pipe on a larger page and fail the probe.
entry_text() {
  probe_page dump | /usr/bin/python3 -c '
import sys
for line in sys.stdin.read().splitlines():
    parts = line.strip().split(" | ")
    if len(parts) >= 3 and parts[0] == "entry" and parts[1] == sys.argv[1]:
        print(parts[2])
        break' "$1"
}
# Replaces the text of the entry with this accessible name, typed once, and waits for the field to
# hold exactly that text: every key reaches the field, whatever the page receives meanwhile.
type_into() {
  click entry "$1"
  "$probe" key "$window" ctrl+a && "$probe" type "$2" || fail "could not type into \"$1\""
  within "$step_seconds" entry_holds "$1" "$2" || fail "\"$1\" holds \"$(entry_text "$1")\" after typing \"$2\""
}
entry_holds() { [[ "$(entry_text "$1")" == "$2" ]]; }
# The exchange's maker risk or loss state (GET /maker-risk or /maker-loss on the control port)
# checked by a Python expression over `held`.
exchange_holds() {
  control GET "$1" | /usr/bin/python3 -c '
import json, sys
held = json.load(sys.stdin)
sys.exit(0 if eval(sys.argv[1]) else 1)' "$2"
}
# After request number $1, the application read the maker risk settings.
risk_read_since() {
  control GET "/received?since=$1" | /usr/bin/python3 -c '
import json, sys
sys.exit(0 if any(e["channel"] == "http" and e["method"] == "GET" and e["path"].startswith("/v1/maker-risk-settings")
                  for e in json.load(sys.stdin)["received"]) else 1)'
}

use_fake_agent
write_agent_script

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60
sheet_live_on_btc

"$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
click "push button" "Maker risk"
probe_page match "Not opted in · v0 · .*" 60 >/dev/null ||
  fail "the exchange limits were not read: $(probe_page under "Exchange-enforced maker limits" 5)"

# App monitor: the recommended limits from equity and the live sheet, reviewed and saved. Once the
# draft is dropped, the saved policy is the one that carries the equity basis.
click "push button" "Recommended limits"
probe_page match "Based on equity \\\$[0-9,]+\\.[0-9]{2} at .* UTC\\." 60 >/dev/null ||
  fail "no recommendation: $(probe_page under "App maker risk monitor" 5 | head -20)"
probe_page locate entry "BTCUSDT 5m max size" 30 >/dev/null || fail "the recommendation has no BTC limits"
click "push button" "Review maker risk limits"
shows "Save these values; paused quoting stays paused."
shot app-monitor-review
click "push button" "Save reviewed maker risk limits"
shows "Maker risk settings saved. This does not resume quoting." 60
probe_page match "Based on equity \\\$[0-9,]+\\.[0-9]{2} at .* UTC\\." 5 >/dev/null ||
  fail "the saved policy does not hold the recommendation"

# Size and fills: opted in with BTC, its 5m "above" size 2 and every other size 0, reviewed and
# saved; the exchange holds that policy at version 1.
click "check box" "Use exchange limits"
# The asset list from the keyboard, as its pop-up draws outside the page: from the field before it,
# Tab, and the first letter of the asset.
click entry "Account gross-fill quota"
"$probe" key "$window" Tab && "$probe" type B || fail "could not choose BTC to add"
shows "BTCUSDT · 6 horizons"
type_into "BTCUSDT 5m above" 2
click "push button" "Review exchange limits"
shows "Review exchange limits · v0"
shot exchange-limits-review
click_until_shows "push button" "Save reviewed exchange limits" "Exchange settings saved. STOP is unchanged." 60
within "$step_seconds" exchange_holds /maker-risk '
held["policy_version"] == 1 and held["policy"] == {
    "schema_version": "lane-a-maker-risk-v1", "scope": "lane_a_maker", "default_asset_action": "deny",
    "rolling_window_s": 3600, "account_gross_fill_limit": None,
    "assets": {"BTCUSDT": {h: {"above": 2 if h == "300" else 0, "below": 0, "gross_fill_limit": None}
                           for h in ("60", "300", "900", "3600", "14400", "86400")}}}' ||
  fail "the exchange does not hold the saved limits: $(control GET /maker-risk)"

# A second review, then another device's change at the exchange right after the application's last
# read (so the page still holds version 1 when Save is pressed): the save is a conflict, and the
# exchange keeps the other device's policy.
type_into "BTCUSDT 5m below" 1
click "push button" "Review exchange limits"
shows "Review exchange limits · v1"
before_read=$(last_received)
until_true "$step_seconds" "the application did not read the exchange limits again" risk_read_since "$before_read"
elsewhere='{"schema_version": "lane-a-maker-risk-v1", "scope": "lane_a_maker", "default_asset_action": "deny",
  "rolling_window_s": 300, "account_gross_fill_limit": 40,
  "assets": {"BTCUSDT": {"60": {"above": 7, "below": 7, "gross_fill_limit": null},
    "300": {"above": 7, "below": 7, "gross_fill_limit": null}, "900": {"above": 7, "below": 7, "gross_fill_limit": null},
    "3600": {"above": 7, "below": 7, "gross_fill_limit": null}, "14400": {"above": 7, "below": 7, "gross_fill_limit": null},
    "86400": {"above": 7, "below": 7, "gross_fill_limit": null}}}}'
control POST /maker-risk/policy "{\"policy\": $elsewhere}" >/dev/null
click "push button" "Save reviewed exchange limits"
shows "Exchange settings changed. Review the latest version before saving again." 60
exchange_holds /maker-risk "held['policy_version'] == 2 and held['policy'] == json.loads('''$elsewhere''')" ||
  fail "the refused save changed the exchange's limits: $(control GET /maker-risk)"
shot exchange-limits-conflict

# Loss limits: "Daily loss" for the whole account (the first control and scope offered) at 12.5;
# the exact request carries 12500000; confirmed with the device key, the exchange holds it.
click "push button" "Enable exchange maker budgets"
click unknown "Add a control"
probe_page locate "combo box" "Control Loss · Daily loss" 30 >/dev/null &&
  probe_page locate "combo box" "Scope account" 5 >/dev/null ||
  fail "the first control offered is not the whole account's daily loss: $(probe_page under "Add a control" 5)"
click "push button" "Add limit (off until set)"
type_into "Daily loss Whole account limit" 12.5
click "push button" "Review exchange budgets"
shows "Replace the complete policy with exactly these values. Saving does not resume quoting." 60
click unknown "Exact request · USD in millionths"
probe_page match '(?s).*"limit": 12500000(?![0-9.]).*' 30 >/dev/null ||
  fail "the exact request does not carry 12500000: $(probe_page under "Review exchange operation" 5)"
shot loss-limit-review
click "push button" "Confirm settings with device key"
within "$step_seconds" exchange_holds /maker-loss '
held["policy_version"] == 1 and [
    {k: c.get(k) for k in ("control", "metric", "scope", "limit", "breach_action")}
    for c in held["policy"]["controls"]] == [
    {"control": "L1", "metric": "daily_loss", "scope": {"kind": "account"}, "limit": 12500000,
     "breach_action": "latch"}]' || fail "the exchange does not hold the daily loss limit: $(control GET /maker-loss)"
probe_page gone "Replace the complete policy with exactly these values. Saving does not resume quoting." 30 ||
  fail "the confirmed review is still open"
click "push button" "Close Settings"

# The account menu's portfolio link goes to the browser.
browser_lines=$(wc -l <"$FAKE_BROWSER_LOG")
click "combo box" "Account menu"
click "menu item" "Portfolio ↗"
until_true "$step_seconds" "the browser was not started for the portfolio page" \
  eval '(( $(wc -l <"$FAKE_BROWSER_LOG") > browser_lines ))'
# The browser writes down every address it is given only in its newer form ("address …"); where it
# does, the address must be the portfolio page's.
if grep -q '^address ' "$FAKE_BROWSER_LOG"; then
  grep -qx 'address https://veltrano.example/portfolio' "$FAKE_BROWSER_LOG" ||
    fail "the browser did not get the portfolio address: $(cat "$FAKE_BROWSER_LOG")"
fi

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "maker risk settings test passed"
