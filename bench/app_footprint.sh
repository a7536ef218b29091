#!/usr/bin/env bash
# Measures the real application against the simulated exchange under a virtual X server, the way
# the window tests run it: the time from start to the window shown, resident memory once signed
# in (the application with its web processes, and its own process alone), and their CPU use over
# 10 s while signed in and idle. Prints one figure a line. Needs a test build:
#   bench/app_footprint.sh [BUILD_DIR]        (default: build)
# The first start signs in through the fake browser, driven over the accessibility bus; the
# figures come from the second start, which restores the account from the Secret Service with the
# accessibility bridge off, as on a desktop with no assistive technology.
#
# With --soak the application then stays signed in and untouched for MINUTES (default 30) while the
# exchange ticks: the resident memory of the application and of each web process is sampled every
# 30 s, and the script prints each one's slope in MB per hour, fitted over the samples after the
# first five minutes (start-up and the page's first renders are over by then), and each one's CPU
# over the same time:
#   bench/app_footprint.sh --soak[=MINUTES] [BUILD_DIR]
# The arguments are read without shifting them: the script runs itself again under the X server.
soak_minutes=0 build_dir=build
for arg in "$@"; do
  case "$arg" in
    --soak) soak_minutes=30 ;;
    --soak=*) soak_minutes="${arg#--soak=}" ;;
    *) build_dir="$arg" ;;
  esac
done
warm_up_s=300 sample_every_s=30
if [[ ! "$soak_minutes" =~ ^[0-9]+$ ]] || (( soak_minutes != 0 && soak_minutes * 60 < warm_up_s + 2 * sample_every_s )); then
  echo "The soak lasts a whole number of minutes, at least 6 (five to warm up and two samples after)." >&2
  exit 2
fi
build="$(cd "$build_dir" && pwd)"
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

# One line per program: "name rss_kib cpu_ticks", processes of the same program added up (the web
# view may run more than one web process).
by_name() {
  local p exe
  for p in $(family "$app_pid"); do
    exe="$(readlink /proc/"$p"/exe 2>/dev/null)" || continue
    echo "${exe##*/} $(rss_kib "$p") $(cpu_ticks "$p")"
  done | awk '{rss[$1] += $2; cpu[$1] += $3} END {for (n in rss) print n, rss[n], cpu[n]}' | sort
}

if (( soak_minutes > 0 )); then
  samples="$artifacts/soak.txt"  # "seconds name rss_kib cpu_ticks", one a process a sample
  : >"$samples"
  echo "soak: $soak_minutes min, resident memory sampled every $sample_every_s s"
  soak_start=$(ms_now)
  for (( at = 0; at <= soak_minutes * 60; at += sample_every_s )); do
    while (( $(ms_now) - soak_start < at * 1000 )); do sleep 0.5; done
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended during the soak"
    elapsed=$(( ($(ms_now) - soak_start) / 1000 ))
    by_name | sed "s/^/$elapsed /" >>"$samples"
    echo "  ${elapsed} s: $(awk -v t="$elapsed" '$1 == t {printf "%s%s %d MB", sep, $2, $3 / 1024; sep = ", "}' "$samples")"
  done
  # Least-squares slope of resident memory against time, and the CPU used, over the samples from
  # the end of the warm-up on.
  echo "after the first $(( warm_up_s / 60 )) minutes:"
  awk -v from="$warm_up_s" -v hz="$(getconf CLK_TCK)" '
    $1 >= from {
      n[$2]++; sx[$2] += $1; sy[$2] += $3; sxx[$2] += $1 * $1; sxy[$2] += $1 * $3
      if (!($2 in t0)) { t0[$2] = $1; c0[$2] = $4; m0[$2] = $3 }
      t1[$2] = $1; c1[$2] = $4; m1[$2] = $3
    }
    END {
      for (name in n) {
        d = n[name] * sxx[name] - sx[name] * sx[name]
        slope = d > 0 ? (n[name] * sxy[name] - sx[name] * sy[name]) / d * 3600 / 1024 : 0
        cpu = t1[name] > t0[name] ? 100 * (c1[name] - c0[name]) / hz / (t1[name] - t0[name]) : 0
        printf "  %s: %d MB to %d MB, slope %+.1f MB per hour, CPU %.1f %% of one core\n", \
          name, m0[name] / 1024, m1[name] / 1024, slope, cpu
      }
    }' "$samples" | sort
  "$probe" close "$window"
  exits_cleanly "$artifacts/stderr-2.txt"
  exit 0
fi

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
