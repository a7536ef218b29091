#!/usr/bin/env bash
# The sheet lane through the agent in the real executable, in one start against the simulated
# exchange, with the stand-in `claude` and `codex` first on the application's PATH: signed in, the
# agent summary reads "Agent not connected"; its notice acknowledged, "Connect Claude Code" runs the
# readiness check and opens the review under the chat ("Edit strategy").
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"

fakes="$(cd "$(dirname "$0")/../fakes" && pwd)"
export PATH="$fakes:$PATH"
export FAKE_AGENT_LOG="$artifacts/agent-log" FAKE_AGENT_SCRIPT="$HOME/agent-script.json"
rm -rf "$FAKE_AGENT_LOG" && mkdir -p "$FAKE_AGENT_LOG"
probe_page() { "${page_probe[@]}" "$@"; }
shot() { "$probe" shot "$window" "$artifacts/$1.png" >/dev/null || fail "no screenshot $1"; }

# The agent's turns by run kind (the readiness check answers "OK"): a preview stages BTC at size 2
# through the tool server, an apply proposes the approved preview.
btc_row='{"vol":{"1m":0.8,"5m":0.8,"15m":0.8,"1h":0.8,"4h":0.8,"1d":0.8},"edge":0.05,"max_size":2}'
write_script() {
  cat >"$FAKE_AGENT_SCRIPT" <<EOF
{
  "preview": [{"say": "Quote BTC with a wide edge."},
              {"call": "preview_sheet", "arguments": {"assets": {"BTCUSDT": $btc_row}, "reason": "Quote BTC"}}],
  "apply": [{"call": "propose_sheet", "arguments": "\$context.approved_preview"}]
}
EOF
}
write_script

start_exchange "$HOME/sim-state.json"
start_app "$artifacts/stderr.txt"
click "push button" "Sign in"
shows Connected 60

# The agent: not connected; its notice, then the readiness check of Claude Code.
shows "Agent not connected"
click "push button" "Agent settings"
click "check box" "I acknowledge this notice and opt in to scheduled runs using my chosen sign-in."
click "push button" "Connect Claude Code"
shows "Edit strategy" 240
probe_page match "Claude Code · .*" 30 >/dev/null || fail "the agent summary does not name Claude Code"
shot connected

"$probe" close "$window"
exits_cleanly "$artifacts/stderr.txt"
echo "agent sheet go-live test passed"
