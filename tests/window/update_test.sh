#!/usr/bin/env bash
# The updater end to end: the window harness runs from a copy in a temporary folder against the
# release peer, which serves a small program of this machine (the release probe), gzip-compressed
# and signed.
#  1. The banner offers 0.2.19; "Install and restart" replaces the copy with the program byte for
#     byte, with the copy's mode and no temporary file left, and the program runs in the same
#     process with the harness's arguments and without a child of the old program.
#  2. With a Make lane whose quotes cannot be withdrawn, "Quotes may still be live" offers "Update
#     anyway" and "Retry withdraw" (the default): Enter retries; "Update anyway" writes the marker,
#     then the update installs.
#  2b. A signed release built for another machine: refused like one that cannot be verified,
#     before anything is stopped; the copy stays as it was, nothing runs and the window closes
#     cleanly.
#  3. Signed in against the simulated exchange, with an archive changed after signing: the banner
#     says the update could not be verified, the copy is unchanged, Settings → "About & updates" →
#     "Check for updates" still reports 0.2.19, and closing the window exits cleanly once.
harness="$1" probe="$2" artifacts="$3" release_program="$4"
app="$harness"
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/live_app.sh"
release_server="$here/../support/release_server.py"
banner="Update 0.2.19 available. Installing stops your maker and restarts the app."

# The release: a program that reports its process, its arguments and its children, one a line.
release="$HOME/release"
cp "$release_program" "$release"
chmod 644 "$release"
export RELEASE_RAN="$HOME/ran.txt"

peer_pid=""
stop_peer() { [[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; peer_pid=""; }
trap 'stop_peer; cleanup' EXIT

# Starts the release peer with SCENARIO (and RELEASE, by default the script); sets manifest,
# authority and public_key.
start_peer() {
  local started="" output="$HOME/release-server-$1.txt"
  stop_peer
  /usr/bin/python3 "$release_server" --release "${2:-$release}" --scenario "$1" >"$output" \
    2>>"$artifacts/release-server.txt" &
  peer_pid=$!
  # Its first whole line says where it serves.
  for _ in $(seq 1 1200); do
    (( $(wc -l <"$output") >= 1 )) && break
    sleep 0.1
  done
  started="$(head -n 1 "$output")"
  [[ -n "$started" ]] || fail "the release peer did not start"
  eval "$(/usr/bin/python3 -c '
import json, shlex, sys
started = json.loads(sys.argv[1])
for name in ("manifest_url", "authority", "public_key"):
    print(f"{name}={shlex.quote(started[name])}")' "$started")"
}

# Copies the harness into a new temporary folder (mode 755) and starts the copy with the updater
# pointed at the peer; sets copy, app_pid and window.
start_copy() {
  local log="$1"; shift
  copy="$(mktemp -d)/veltrano"
  cp "$harness" "$copy"
  chmod 755 "$copy"
  args=(update "$manifest_url" "$authority" "$public_key" "$@")
  : >"$RELEASE_RAN"
  "$copy" "${args[@]}" >"$artifacts/stdout.txt" 2>"$log" &
  app_pid=$!
  read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear"
}

# The copy became the release and the release ran in the same process with the same arguments.
installed_and_ran() {
  local status=0 expected
  timeout 60 tail --pid="$app_pid" -f /dev/null || fail "the application did not restart"
  wait "$app_pid" || status=$?
  (( status == 0 )) || fail "the restarted program ended with $status; stderr: $(cat "$1")"
  cmp -s "$copy" "$release" || fail "the copy is not the release"
  [[ "$(stat -c %a "$copy")" == 755 ]] || fail "the copy's mode is $(stat -c %a "$copy")"
  [[ "$(ls -A "$(dirname "$copy")")" == "$(basename "$copy")" ]] ||
    fail "the folder holds more than the copy: $(ls -A "$(dirname "$copy")")"
  ! grep -q '^child ' "$RELEASE_RAN" ||
    fail "the new program has children of the old one: $(grep '^child ' "$RELEASE_RAN")"
  expected="$(printf '%s\n' "$app_pid" "${args[@]}")"
  [[ "$(cat "$RELEASE_RAN")" == "$expected" ]] ||
    fail "the release ran as '$(cat "$RELEASE_RAN")', expected '$expected'"
  ! grep -q '^Veltrano: clean exit$' "$1" || fail "a restart is not an exit: $(cat "$1")"
  app_pid=""
}

# 1. A good release.
start_peer good
start_copy "$artifacts/stderr-good.txt"
shows "$banner" 60
"$probe" shot "$window" "$artifacts/banner.png" >/dev/null || fail "no screenshot"
click "push button" "Install and restart"
installed_and_ran "$artifacts/stderr-good.txt"

# 2. Quotes that cannot be withdrawn.
start_copy "$artifacts/stderr-stuck.txt" stuck-quotes
shows "$banner" 60
click "push button" "Install and restart"
read -r dialog _ < <("$probe" wait "Quotes may still be live" 30) || fail "no dialog after Install"
"$probe" shot "$dialog" "$artifacts/quotes-dialog.png" >/dev/null || fail "no screenshot"
"$probe" key "$dialog" Return || fail "could not press Enter"
for _ in $(seq 1 1200); do grep -q '^withdraw 2$' "$artifacts/stdout.txt" && break; sleep 0.1; done
grep -q '^withdraw 2$' "$artifacts/stdout.txt" || fail "Enter did not retry: $(cat "$artifacts/stdout.txt")"
! grep -q 'marker written' "$artifacts/stdout.txt" || fail "retrying wrote the marker"
sleep 0.5
read -r dialog _ < <("$probe" wait "Quotes may still be live" 30) || fail "no dialog after the retry"
# From the default button, the one before it is "Update anyway".
"$probe" key "$dialog" shift+Tab || fail "could not move the focus"
"$probe" key "$dialog" space || fail "could not press the button"
installed_and_ran "$artifacts/stderr-stuck.txt"
grep -q '^marker written$' "$artifacts/stdout.txt" || fail "Update anyway wrote no marker"

# 2b. The release program with the header's machine changed, signed as any release.
foreign="$HOME/foreign"
/usr/bin/python3 - "$release" "$foreign" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
order = "little" if data[5] == 1 else "big"
machine = int.from_bytes(data[18:20], order)
data[18:20] = (183 if machine == 62 else 62).to_bytes(2, order)  # aarch64 for x86-64, else x86-64
open(sys.argv[2], "wb").write(data)
PY
start_peer good "$foreign"
start_copy "$artifacts/stderr-foreign.txt"
shows "$banner" 60
click "push button" "Install and restart"
shows "Could not download or verify the update. Try again later." 60
cmp -s "$copy" "$harness" || fail "the copy changed"
[[ "$(ls -A "$(dirname "$copy")")" == "$(basename "$copy")" ]] || fail "a temporary file was left"
[[ ! -s "$RELEASE_RAN" ]] || fail "something ran: $(cat "$RELEASE_RAN")"
"$probe" close "$window"
status=0
timeout 60 tail --pid="$app_pid" -f /dev/null || fail "the application did not end"
wait "$app_pid" || status=$?
app_pid=""
(( status == 0 )) || fail "exit status $status after closing; stderr: $(cat "$artifacts/stderr-foreign.txt")"

# 3. An archive changed after signing, signed in.
start_peer archive-changed
start_exchange "$HOME/sim-state.json"
start_copy "$artifacts/stderr-changed.txt"
click "push button" "Sign in"
shows Connected 60
shows "$banner" 30
click "push button" "Install and restart"
shows "Could not download or verify the update. Try again later." 60
"$probe" shot "$window" "$artifacts/verify-failed.png" >/dev/null || fail "no screenshot"
cmp -s "$copy" "$harness" || fail "the copy changed"
[[ "$(ls -A "$(dirname "$copy")")" == "$(basename "$copy")" ]] || fail "a temporary file was left"
"$probe" key "$window" ctrl+comma || fail "could not open Settings"
click "push button" "About & updates"
click "push button" "Check for updates"
shows "Update 0.2.19 is available. Use Install and restart in the update notice." 30
"$probe" shot "$window" "$artifacts/about-updates.png" >/dev/null || fail "no screenshot"
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-changed.txt"
echo "update test passed"
