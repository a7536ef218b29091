# The window harness in its "drive" mode, over live_app.sh's environment: the test writes commands
# for the page to run and reads their replies, as the page's own screens would. Sourced after
# live_app.sh; app must be the window harness.
drive_runs=0 drive_fd="" drive_out=""

# Starts the harness with its standard error in LOG; waits for its window and its page's script.
# Sets app_pid, window and drive_out (its reports, one JSON line each).
start_driven() {
  local calls="$HOME/calls-$((++drive_runs))"
  drive_out="$artifacts/drive-$drive_runs.jsonl"
  mkfifo "$calls"
  # Under the application's own name, by which the page is found on the accessibility bus.
  ln -sf "$app" "$HOME/veltrano"
  "$HOME/veltrano" drive <"$calls" >"$drive_out" 2>"$1" &
  app_pid=$!
  exec {drive_fd}>"$calls"
  read -r window _ < <("$probe" wait Veltrano 60) || fail "the window did not appear"
  local deadline=$((SECONDS + 120 * ${WINDOW_TEST_TIME_SCALE:-1}))
  while ((SECONDS < deadline)); do grep -q '"kind":"listening"' "$drive_out" && return 0; sleep 0.1; done
  fail "the page's script did not start: $(cat "$drive_out")"
}

# Ends the writing side, so that the harness's reader ends with the process.
stop_driving() { [[ -n "$drive_fd" ]] && exec {drive_fd}>&- ; drive_fd=""; }

# call CMD ARGS_JSON: the page runs the command; prints its reply ({"ok": …} or {"err": …}).
call() {
  # Calls run in command substitutions, whose variables die with them: the clock numbers them.
  local id line="" reply=""
  id=$(( $(date +%s%N) % 1000000000000 ))  # exact in the page's numbers
  printf '{"id":%d,"cmd":"%s","args":%s}\n' "$id" "$1" "$2" >&"$drive_fd"
  # A long reply reaches the file in pieces: a line is read once it is whole. A busy machine can
  # take a while over a command that reaches the exchange: the reply gets two minutes.
  local deadline=$((SECONDS + 120 * ${WINDOW_TEST_TIME_SCALE:-1}))
  while ((SECONDS < deadline)); do
    line=$(grep -m1 "^{\"id\":$id,\"kind\":\"reply\"" "$drive_out" || true)
    if [[ -n "$line" ]]; then
      reply=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1])["reply"]))' \
        "$line" 2>/dev/null) && break
      reply=""
    fi
    sleep 0.05
  done
  [[ -n "$reply" ]] || fail "no reply to $1 $2"
  echo "$reply"
}

# field JSON PATH…: the value at the path (keys, or numbers for list entries) as JSON.
field() {
  /usr/bin/python3 -c '
import json, sys
value = json.loads(sys.argv[1])
for key in sys.argv[2:]:
    value = value[int(key)] if isinstance(value, list) else value.get(key)
    if value is None:
        break
print(json.dumps(value))' "$@"
}

# The core's snapshot as the page reads it.
app_snapshot() { call get_snapshot '{}'; }

# make_call ACCOUNT INPUT_JSON: one Make action of the account; prints the reply.
make_call() { call make_action "{\"request\":{\"accountId\":\"$1\",\"input\":$2}}"; }
