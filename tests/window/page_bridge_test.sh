#!/usr/bin/env bash
# The page, inside the real application, invokes commands and gets their exact replies; an event
# pushed from native code reaches it; the menu's "Settings…", chosen by its shortcut, reaches the
# page as "open-settings"; then the window is closed and the process exits cleanly.
harness="$1" probe="$2"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"

out="$(mktemp)" err="$(mktemp)"
timeout 90 "$harness" >"$out" 2>"$err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear"
for _ in $(seq 1 1200); do
  grep -q '"note":"from native"' "$out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
grep -q '"note":"from native"' "$out" || fail "the page did not get the pushed event: $(cat "$out")"
# Ctrl+, on the window: the application menu's "Settings…".
"$probe" key "$window" ctrl+comma || fail "could not type the shortcut"
status=0
wait $pid || status=$?
trap - EXIT
(( status == 0 )) || fail "harness exit status $status; stderr: $(cat "$err"); stdout: $(cat "$out")"

expect() {
  grep -qxF -- "$1" "$out" || fail "missing line: $1
--- got:
$(cat "$out")"
}
# The page shows its sign-in screen (what else it shows depends on how far its start-up got).
grep -q '^{"kind":"page","text":"Veltrano\\n.*Your agent makes the market. Sign in to start your maker session.\\nSign in[^"]*","title":"Veltrano"}$' "$out" ||
  fail "the page does not show the sign-in screen: $(grep '"kind":"page"' "$out")"
expect '{"cmd":"nope","kind":"reply","reply":{"err":"Command nope not found"}}'
expect '{"cmd":"Stop","kind":"reply","reply":{"err":"Command Stop not found"}}'
# The core answers: signed out, with the device name.
grep -q '^{"cmd":"get_snapshot","kind":"reply","reply":{"ok":{.*"deviceName":"[^"]*",.*"signedIn":false,.*}}}$' "$out" ||
  fail "get_snapshot did not answer the snapshot: $(grep '"get_snapshot"' "$out" | cut -c1-300)"
expect '{"cmd":"set_quote_assets","kind":"reply","reply":{"err":"invalid args `assets` for command `set_quote_assets`: command set_quote_assets missing required key assets"}}'
expect '{"cmd":"set_quote_assets","kind":"reply","reply":{"err":"invalid args `assets` for command `set_quote_assets`: invalid type: string \"BTC\", expected a sequence"}}'
expect '{"cmd":"set_quote_assets","kind":"reply","reply":{"err":"Unknown quote asset"}}'
expect '{"cmd":"get_snapshot","kind":"reply","reply":{"err":"The command invocation is not valid."}}'
# Signed out, the workflow is bound to no account; the connection reads it as its risk policy.
grep -q '^{"cmd":"get_agent","kind":"reply","reply":{"ok":{.*"configuredAgent":null,.*"workflow":{.*"error":"Account identity unavailable; agent workflow is paused",.*"riskMonitorAvailable":true,.*}}}}$' "$out" ||
  fail "get_agent did not answer the agent snapshot: $(grep '"get_agent"' "$out")"
expect '{"cmd":"make_action","kind":"reply","reply":{"err":"invalid args `request` for command `make_action`: command make_action missing required key request"}}'
expect '{"cmd":"open_web_link","kind":"reply","reply":{"err":"invalid args `url` for command `open_web_link`: invalid type: integer `5`, expected a string"}}'
expect '{"cmd":"open_web_link","kind":"reply","reply":{"err":"This web link is not allowed"}}'
# The maker risk and loss-limit commands, signed out: each gives its sentence; a malformed policy
# or action gives the reader's message.
expect '{"cmd":"maker_terminal_view","kind":"reply","reply":{"err":"Sign in before viewing maker data"}}'
expect '{"cmd":"maker_pnl_view","kind":"reply","reply":{"err":"Account changed; refresh PnL history"}}'
expect '{"cmd":"recommend_maker_risk","kind":"reply","reply":{"err":"Current account equity is unavailable. Reconnect before using Recommended limits."}}'
expect '{"cmd":"get_exchange_maker_risk","kind":"reply","reply":{"err":"Sign in to read exchange limits"}}'
expect '{"cmd":"save_exchange_maker_risk","kind":"reply","reply":{"err":"Exchange limits connection unavailable"}}'
expect '{"cmd":"save_exchange_maker_risk","kind":"reply","reply":{"err":"invalid args `policy` for command `save_exchange_maker_risk`: invalid type: integer `1`, expected a string"}}'
expect '{"cmd":"maker_loss_action","kind":"reply","reply":{"err":"Device session unavailable"}}'
expect '{"cmd":"maker_loss_action","kind":"reply","reply":{"err":"invalid args `action` for command `maker_loss_action`: unknown variant `launch`, expected one of `refresh`, `review_policy`, `review_resume`, `review_reset`, `confirm`, `cancel`"}}'
expect '{"detail":{"event":"exchange-snapshot","payload":{"note":"from native","revision":7,"text":"a \"quoted\" C:\\path, é and a new line\n"}},"kind":"event"}'
expect '{"detail":{"event":"exchange-snapshot","payload":{"note":"stray � byte","revision":8}},"kind":"event"}'
expect '{"detail":{"event":"open-settings","payload":null},"kind":"event"}'
lines=$(grep -c '^Veltrano: clean exit$' "$err" || true)
(( lines == 1 )) || fail "expected one clean-exit line, got $lines: $(cat "$err")"
echo "page bridge test passed"
