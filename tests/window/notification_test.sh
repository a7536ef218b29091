#!/usr/bin/env bash
# Notifications raised by the page with the web Notification API reach the desktop's notification
# service (a fake one on a private session bus) titled "Veltrano" with the page's body, and are
# closed in the page once handed over; without any notification service they are skipped and the
# application goes on and exits cleanly.
harness="$1" probe="$2" service="$3"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"
shown="$(mktemp)" out="$(mktemp)" err="$(mktemp)"

# Runs the harness in its own session bus (with the fake service when $1 is "service"), presses a
# key once the page listens, and waits for the harness to end.
run_app() {
  dbus-run-session -- bash -c '
    if [[ "$1" == service ]]; then
      "$2" >"$3" &
      for _ in $(seq 1200); do grep -q "^ready$" "$3" && break; sleep 0.1; done
    fi
    timeout 90 "$4" notify >"$6" 2>"$7" &
    app=$!
    read -r window _ < <("$5" wait Veltrano 60) || { kill $app; exit 1; }
    for _ in $(seq 1200); do grep -q "\"listening\"" "$6" && break; kill -0 $app 2>/dev/null || break; sleep 0.1; done
    "$5" key "$window" Return
    status=0
    wait $app || status=$?
    kill %1 2>/dev/null || true
    exit $status
  ' app "$1" "$service" "$shown" "$harness" "$probe" "$out" "$err"
}
expect_in() {
  grep -qxF -- "$2" "$1" || fail "missing line: $2
--- got:
$(cat "$1")"
}
# Once handed over (to the service or to nothing), each notification is closed in the page: the
# web view keeps none of them.
closed_in_page() {
  expect_in "$out" '{"body":"Quoting stopped. The maker is paused.","kind":"closed"}'
  expect_in "$out" '{"body":"Exchange connection restored.","kind":"closed"}'
}

run_app service || fail "the application failed: $(cat "$err")"
# Our own page holds the permission from the start, and asking again grants it.
expect_in "$out" '{"at":"start","kind":"permission","value":"granted"}'
expect_in "$out" '{"at":"asked","kind":"permission","value":"granted"}'
for _ in $(seq 1200); do [[ $(grep -c '|' "$shown") -ge 2 ]] && break; sleep 0.1; done
expect_in "$shown" 'Veltrano|Veltrano|Quoting stopped. The maker is paused.'
expect_in "$shown" 'Veltrano|Veltrano|Exchange connection restored.'
closed_in_page
[[ $(grep -c '^Veltrano: clean exit$' "$err") == 1 ]] || fail "no clean exit: $(cat "$err")"

# No notification service at all: the notifications are skipped.
run_app none || fail "the application failed without a service: $(cat "$err")"
expect_in "$out" '{"kind":"done"}'
closed_in_page
[[ $(grep -c '^Veltrano: clean exit$' "$err") == 1 ]] || fail "no clean exit without a service: $(cat "$err")"
echo "notification test passed"
