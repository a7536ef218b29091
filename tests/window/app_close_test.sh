#!/usr/bin/env bash
# The real executable under a virtual X server: the window "Veltrano" appears and shows the page;
# closing it (as a window manager would) runs the quit sequence, which exits 0 and prints
# "Veltrano: clean exit" once. SIGTERM and the menu's Quit end it the same way.
app="$1" probe="$2" artifacts="$3"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"
fresh_artifacts

"$app" 2>"$artifacts/stderr.txt" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
read -r window width height < <("$probe" wait Veltrano 60) || fail "the window did not appear"
(( width == 1320 && height == 880 )) || fail "window is ${width}x${height}, expected 1320x880"

# Give the page time to render (a busy two-core machine can take a minute), then look at it.
colours=0
for _ in $(seq 1 600); do
  sleep 0.2
  colours=$("$probe" shot "$window" "$artifacts/window.png" | awk '{print $2}')
  (( colours > 16 )) && break
done
(( colours > 16 )) || fail "the window shows no page (only $colours colours)"

"$probe" close "$window"
status=0
timeout 30 tail --pid=$pid -f /dev/null || fail "the application did not exit after the close"
wait $pid || status=$?
trap - EXIT
(( status == 0 )) || fail "exit status $status; stderr: $(cat "$artifacts/stderr.txt")"
lines=$(grep -c '^Veltrano: clean exit$' "$artifacts/stderr.txt" || true)
(( lines == 1 )) || fail "expected one clean-exit line, got $lines: $(cat "$artifacts/stderr.txt")"

# Starts the application, ends it by `how` ("sigterm" or "ctrl+q", the menu's Quit) and checks
# that it ran the quit sequence: exit status 0 and one clean-exit line.
ends_cleanly() {
  local how="$1" log="$artifacts/stderr-$1.txt" window status lines
  "$app" 2>"$log" &
  pid=$!
  trap 'kill -KILL $pid 2>/dev/null || true' EXIT
  read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear ($how)"
  case "$how" in
    sigterm) kill -TERM $pid ;;
    *) "$probe" key "$window" "$how" || fail "could not type $how" ;;
  esac
  timeout 30 tail --pid=$pid -f /dev/null || fail "the application did not exit after $how"
  status=0
  wait $pid || status=$?
  trap - EXIT
  (( status == 0 )) || fail "exit status $status after $how; stderr: $(cat "$log")"
  lines=$(grep -c '^Veltrano: clean exit$' "$log" || true)
  (( lines == 1 )) || fail "expected one clean-exit line after $how, got $lines"
}
# The system asking the application to end (SIGTERM) is an exit request like any other, and so is
# the menu's "Quit" (Ctrl+Q): each runs the quit sequence and ends the same way.
ends_cleanly sigterm
ends_cleanly ctrl+q
echo "window test passed"
