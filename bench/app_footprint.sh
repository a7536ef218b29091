#!/usr/bin/env bash
# Measures the real application against the simulated exchange under a virtual X server, the way
# the window tests run it: the time from start to the window shown, resident memory once signed
# in (the application with its web processes, and its own process alone), and their CPU use over
# 10 s while signed in and idle. Prints one figure a line. Needs a test build:
#   bench/app_footprint.sh [BUILD_DIR]        (default: build)
# The first start signs in through the fake browser, driven over the accessibility bus; the
# figures come from the second start, which restores the account from the Secret Service with the
# accessibility bridge off, as on a desktop with no assistive technology.
build="$(cd "${1:-build}" && pwd)"
app="$build/veltrano" probe="$build/tests/x11_probe"
source "$(dirname "$0")/../tests/window/common.sh"
artifacts="$HOME/artifacts"
source "$(dirname "$0")/../tests/window/live_app.sh"

# The application's process and every process below it (its WebKit processes).
family() {
  local pids=("$1") i=0 child
  while (( i < ${#pids[@]} )); do
    for child in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
rss_kib() { awk '/^VmRSS:/ {s += $2} END {print s + 0}' $(printf '/proc/%s/status ' "$@") 2>/dev/null; }
pss_kib() { awk '/^Pss:/ {s += $2} END {print s + 0}' $(printf '/proc/%s/smaps_rollup ' "$@") 2>/dev/null; }
cpu_ticks() { for p in "$@"; do awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null; done | awk '{s += $1} END {print s + 0}'; }
ms_now() { date +%s%3N; }

start_exchange "$HOME/sim-state.json"
started=$(ms_now)
start_app "$artifacts/stderr-1.txt"
echo "window shown after start (signed out): $(( $(ms_now) - started )) ms"
click "push button" "Sign in"
shows Connected 60
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-1.txt"

export NO_AT_BRIDGE=1
started=$(ms_now)
start_app "$artifacts/stderr-2.txt"
echo "window shown after start (restoring the account): $(( $(ms_now) - started )) ms"
# Signed in: the exchange sees the restored connection; then the page settles.
for _ in $(seq 150); do
  [[ "$(control GET /status | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["connections"]))')" != 0 ]] && break
  sleep 0.2
done
sleep 5
pids=($(family "$app_pid"))
echo "processes: ${#pids[@]} ($(for p in "${pids[@]}"; do cat /proc/$p/comm; done | paste -sd, -))"
echo "resident memory, application and web processes: $(( $(rss_kib "${pids[@]}") / 1024 )) MB" \
  "(proportional share: $(( $(pss_kib "${pids[@]}") / 1024 )) MB)"
echo "resident memory, application process: $(( $(rss_kib "$app_pid") / 1024 )) MB"
declare -A before
for p in "${pids[@]}"; do before[$p]=$(cpu_ticks "$p"); done
sleep 10
hz=$(getconf CLK_TCK) total=0 parts=()
for p in "${pids[@]}"; do
  used=$(( $(cpu_ticks "$p") - ${before[$p]} ))
  total=$(( total + used ))
  parts+=("$(cat /proc/"$p"/comm) $(awk -v t="$used" -v hz="$hz" 'BEGIN {printf "%.1f %%", 100 * t / hz / 10}')")
done
echo "CPU over 10 s idle and signed in: $(awk -v t="$total" -v hz="$hz" 'BEGIN {printf "%.1f", 100 * t / hz / 10}') %" \
  "of one core ($(IFS=,; echo "${parts[*]}" | sed 's/,/, /g'))"
"$probe" close "$window"
exits_cleanly "$artifacts/stderr-2.txt"
