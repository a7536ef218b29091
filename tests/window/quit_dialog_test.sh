#!/usr/bin/env bash
# Closing the window while the Make lane's quotes cannot be withdrawn: the dialog "Quotes may still
# be live" appears with "Retry withdraw" as its default; Enter retries (a second withdrawal, then
# the dialog again); choosing "Quit anyway" writes the withdrawal-pending marker and the
# application exits cleanly.
harness="$1" probe="$2"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"

out="$(mktemp)" err="$(mktemp)"
timeout 90 "$harness" stuck-quotes >"$out" 2>"$err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear"
"$probe" close "$window"

read -r dialog _ < <("$probe" wait "Quotes may still be live" 30) || fail "no dialog after the close"
"$probe" key "$dialog" Return || fail "could not press Enter"
for _ in $(seq 1 1200); do grep -q '^withdraw 2$' "$out" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
grep -q '^withdraw 2$' "$out" || fail "Enter did not retry the withdrawal: $(cat "$out")"
! grep -q 'marker written' "$out" || fail "retrying wrote the marker"

sleep 0.5
read -r dialog _ < <("$probe" wait "Quotes may still be live" 30) || fail "no dialog after the retry"
# From the default button, the one before it is "Quit anyway".
"$probe" key "$dialog" shift+Tab || fail "could not move the focus"
"$probe" key "$dialog" space || fail "could not press the button"

status=0
wait $pid || status=$?
trap - EXIT
(( status == 0 )) || fail "exit status $status; stderr: $(cat "$err"); stdout: $(cat "$out")"
grep -q '^marker written$' "$out" || fail "Quit anyway did not write the marker: $(cat "$out")"
lines=$(grep -c '^Veltrano: clean exit$' "$err" || true)
(( lines == 1 )) || fail "expected one clean-exit line, got $lines: $(cat "$err")"
echo "quit dialog test passed"
