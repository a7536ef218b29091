#!/usr/bin/env bash
# A refused configuration ends the process before anything is built: a line feed, "Veltrano: " and
# the sentence on standard error, exit status 2, nothing on standard output, no window (there is
# no display to open one on), no file in the home or data folder and no process left behind.
# Usage: exit_status_test.sh path/to/veltrano
set -u
app="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_case NAME SENTENCE [VAR=VALUE...] [-- ARG...]
run_case() {
  local name="$1" sentence="$2"
  shift 2
  local -a vars=() args=()
  while (($#)) && [[ "$1" != "--" ]]; do vars+=("$1"); shift; done
  (($#)) && shift
  args=("$@")

  local dir="$work/$name"
  mkdir -p "$dir/home"
  # A session of its own, so anything it started would still be found by its session id.
  env -i PATH="$PATH" LANG=C.UTF-8 HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" "${vars[@]}" \
    setsid "$app" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$! status=0
  if ! timeout 30 tail --pid="$pid" -f /dev/null; then
    kill -KILL "$pid" 2>/dev/null
    echo "FAIL $name: still running after 30 seconds"
    failures=$((failures + 1))
    return
  fi
  wait "$pid" || status=$?

  local expected actual
  expected=$(printf '\nVeltrano: %s\n' "$sentence"; printf x)
  actual=$(cat "$dir/stderr"; printf x)
  local problems=()
  ((status == 2)) || problems+=("exit status $status, expected 2")
  [[ "$actual" == "$expected" ]] ||
    problems+=("standard error was $(printf '%q' "${actual%x}"), expected $(printf '%q' "${expected%x}")")
  [[ -s "$dir/stdout" ]] && problems+=("standard output was not empty")
  local left
  left=$(find "$dir/home" -mindepth 1 | head -5)
  [[ -n "$left" ]] && problems+=("left files behind: $left")
  left=$(ps -e -o pid=,sid= | awk -v sid="$pid" '$2 == sid { print $1 }')
  [[ -n "$left" ]] && problems+=("left processes behind: $left")

  if ((${#problems[@]})); then
    printf 'FAIL %s:\n' "$name"
    printf '  %s\n' "${problems[@]}"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case app_mode_mock "Local development launches require a debug build" APP_MODE=mock
run_case mock_flag "Local development launches require a debug build" -- --mock
run_case local_stack_flag_wins "Local-stack launches require a debug build" APP_MODE=mock \
  -- --mock --local-account
run_case app_mode_capitals "APP_MODE must select a supported mode" APP_MODE=REAL
run_case empty_sign_in_url "Invalid service URL" SIGN_IN_URL=
run_case plain_http_exchange \
  "Service URLs require TLS; local HTTP/WS requires ALLOW_INSECURE_LOCALHOST=true" \
  EXCHANGE_HTTP_URL=http://127.0.0.1:8080/v1
run_case callback_on_localhost "Callback must be http://127.0.0.1:{port}/callback" \
  "LOOPBACK_CALLBACK_URL_TEMPLATE=http://localhost:{port}/callback"

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
