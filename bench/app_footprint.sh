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
#
# With --views the script measures the screens a user leaves open, RUNS times (default 3), each
# figure the CPU of the application and its web processes over 10 s while the exchange ticks:
#   bench/app_footprint.sh --views[=RUNS] --before=OLD_BUILD_DIR [BUILD_DIR]
# A run is two starts, each in a fresh home, keyring and exchange, their order alternating from run
# to run so that the load of a shared machine falls on both alike:
# - the build before (OLD_BUILD_DIR): signed in, on the home view;
# - this build: first WebKitGTK's own MiniBrowser showing a static page whose one price line
#   changes four times a second (the floor for a live page on this platform); then the application
#   signed in, on the home view with the agent (the stand-in Claude Code) connected and polling,
#   with its pushes of "exchange-snapshot" and the frames the window draws counted; then with a
#   live BTC sheet, on Sheets; then with the Make lane's subscription published and three RFQs
#   routed to it, on "Market making".
# With VIEWS_TRACE_DIR set, the trace lines of each measured view are written there as NAME.trace,
# to see which pushes and frames made its figure.
# Every start is driven by clicks over the accessibility bus, which stays on while it is measured
# (the figures of one run are alike in that). The script prints each run's figures, then the
# medians over the runs and the ratios of the medians. MiniBrowser and the build before are
# skipped when absent. The arguments are read without shifting them: the script runs itself again
# under the X server.
soak_minutes=0 build_dir=build views_runs=0 views_start="" before_dir=""
for arg in "$@"; do
  case "$arg" in
    --soak) soak_minutes=30 ;;
    --soak=*) soak_minutes="${arg#--soak=}" ;;
    --views) views_runs=3 ;;
    --views=*) views_runs="${arg#--views=}" ;;
    --before=*) before_dir="${arg#--before=}" ;;
    --views-start=*) views_start="${arg#--views-start=}" ;;
    *) build_dir="$arg" ;;
  esac
done
[[ -z "${VIEWS_TRACE_DIR:-}" ]] || mkdir -p "$VIEWS_TRACE_DIR"
warm_up_s=300 sample_every_s=30
if [[ ! "$soak_minutes" =~ ^[0-9]+$ ]] || (( soak_minutes != 0 && soak_minutes * 60 < warm_up_s + 2 * sample_every_s )); then
  echo "The soak lasts a whole number of minutes, at least 6 (five to warm up and two samples after)." >&2
  exit 2
fi
if [[ ! "$views_runs" =~ ^[0-9]+$ ]] || (( views_runs > 50 )); then
  echo "--views takes a whole number of runs, at most 50." >&2
  exit 2
fi
# --views: the runs, each start in a process of its own (a fresh home, keyring and exchange); the
# starts print their figures as "= NAME VALUE" lines, gathered here.
if (( views_runs > 0 )) && [[ -z "$views_start" ]]; then
  set -uo pipefail
  build="$(cd "$build_dir" && pwd)" || exit 2
  before=""
  if [[ -n "$before_dir" ]]; then
    [[ -x "$before_dir/veltrano" && -x "$before_dir/tests/x11_probe" ]] ||
      { echo "No test build of the build before in $before_dir." >&2; exit 2; }
    before="$(cd "$before_dir" && pwd)"
  fi
  figures="$(mktemp)"
  trap 'rm -f "$figures"' EXIT
  echo "The machine may be shared: other work running at the same time weighs on every figure; the"
  echo "starts of a run follow each other, their order alternating from run to run."
  for (( run = 1; run <= views_runs; run++ )); do
    starts=(new)
    [[ -n "$before" ]] && { if (( run % 2 )); then starts=(old new); else starts=(new old); fi; }
    for start in "${starts[@]}"; do
      dir="$build"
      [[ "$start" == old ]] && dir="$before"
      echo "run $run, $( [[ "$start" == old ]] && echo "the build before ($dir)" || echo "this build ($dir)"):"
      bash "$0" --views-start="$start" "$dir" 2>"$figures.err" | while IFS= read -r line; do
        if [[ "$line" == "= "* ]]; then echo "$run ${line#= }" >>"$figures"; else echo "  $line"; fi
      done
      status=${PIPESTATUS[0]}
      (( status == 0 )) || { echo "  the start failed ($status): $(tail -n 5 "$figures.err")"; }
    done
  done
  rm -f "$figures.err"
  # Medians over the runs, then the ratios of the medians.
  awk -v runs="$views_runs" '
    { v[$2] = v[$2] " " $3; n[$2]++; one[$1, $2] = $3 }
    function median(name,   a, k, i, j, t) {
      k = split(v[name], a, " ")
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    function show(name, what, unit) {
      if (n[name]) printf "  %s: %.1f%s (median of %d:%s)\n", what, median(name), unit, n[name], v[name]
    }
    # The ratio of the medians, and the ratio in each run with their median.
    function ratio(a, b, what, goal,   r, each, k, list, i, j, t, x) {
      if (!n[a] || !n[b] || median(b) <= 0) return
      k = 0; each = ""
      for (r = 1; r <= runs; r++)
        if ((r, a) in one && (r, b) in one && one[r, b] > 0) {
          x = one[r, a] / one[r, b]; list[++k] = x; each = each sprintf(" %.2f", x)
        }
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
      printf "  %s: %.2f (goal %s); run by run:%s, their median %.2f\n", what, median(a) / median(b), goal, each,
        k % 2 ? list[(k + 1) / 2] : (list[k / 2] + list[k / 2 + 1]) / 2
    }
    END {
      print "medians over " runs " runs:"
      show("cpu_home_before", "CPU, the build before, home view", " % of one core")
      show("cpu_home_agent", "CPU, home view with the agent connected and polling", " % of one core")
      show("cpu_minibrowser", "CPU, MiniBrowser with a price line changing four times a second", " % of one core")
      show("cpu_sheets", "CPU, Sheets on a live sheet", " % of one core")
      show("cpu_making", "CPU, \"Market making\" with 3 RFQs routed", " % of one core")
      show("pushes_per_s", "home view: exchange-snapshot pushes", " a second")
      show("bursts_per_s", "home view: bursts of pushes (less than 100 ms apart)", " a second")
      show("max_burst", "home view: pushes in the largest burst", "")
      show("frames_home_agent", "home view: frames the window drew", " a second")
      show("frames_sheets", "Sheets: frames the window drew", " a second")
      show("frames_making", "\"Market making\": frames the window drew", " a second")
      print "ratios of the medians:"
      ratio("cpu_home_agent", "cpu_home_before", "home view with the agent / the build before", "<= 1.25")
      ratio("cpu_home_agent", "cpu_minibrowser", "home view with the agent / MiniBrowser", "<= 0.5")
      ratio("cpu_sheets", "cpu_home_agent", "Sheets / home view", "<= 3")
      ratio("cpu_making", "cpu_home_agent", "\"Market making\" / home view", "<= 1.5")
    }' "$figures"
  exit 0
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

# --views, one start: the figures as "= NAME VALUE" lines after the readable ones.
if [[ -n "$views_start" ]]; then
  settle_s=5 measure_s=10
  log=""  # the application's standard error when it writes trace lines
  # measure NAME WHAT ROOT: the CPU over measure_s of the process ROOT and every process below it
  # that is the application or a WebKit process, in % of one core (any other program below it, the
  # agent's command line, is named apart); with `log`, the frames the window drew meanwhile, and the
  # trace lines of that time in `trace`.
  measure() {
    local name="$1" what="$2" p exe used=0 now from=0 to others="" cpu frames
    local pids=($(family "$3"))
    declare -A at_start
    [[ -n "$log" ]] && from=$(wc -l <"$log")
    for p in "${pids[@]}"; do at_start[$p]=$(cpu_ticks "$p"); done
    sleep "$measure_s"
    for p in "${pids[@]}"; do
      exe="$(readlink /proc/"$p"/exe 2>/dev/null)" || continue
      now=$(cpu_ticks "$p")
      case "${exe##*/}" in
        veltrano | MiniBrowser | WebKit*) used=$(( used + now - at_start[$p] )) ;;
        *) others+=" ${exe##*/} $(( now - at_start[$p] )) ticks" ;;
      esac
    done
    cpu=$(awk -v t="$used" -v hz="$(getconf CLK_TCK)" -v s="$measure_s" 'BEGIN {printf "%.1f", 100 * t / hz / s}')
    trace=""
    if [[ -n "$log" ]]; then
      to=$(wc -l <"$log")  # whole lines only
      trace="$(sed -n "$((from + 1)),${to}p" "$log")"
      [[ -z "${VIEWS_TRACE_DIR:-}" ]] || printf '%s\n' "$trace" >"$VIEWS_TRACE_DIR/$name.trace"
      frames=$(grep -c '^Veltrano: drew ' <<<"$trace" || true)
      what+=", $frames frames drawn"
      echo "= frames_${name#cpu_} $(awk -v f="$frames" -v s="$measure_s" 'BEGIN {printf "%.1f", f / s}')"
    fi
    echo "$what: $cpu % of one core over $measure_s s${others:+ (not counted:$others)}"
    echo "= $name $cpu"
  }
  # The custom RFQ market on, with no requests of its own: the three RFQs below are all there is.
  printf '#!/bin/sh\nexec %q --custom-rfqs-per-minute 0 "$@"\n' "$sim_exchange" >"$HOME/sim-exchange"
  chmod +x "$HOME/sim-exchange"
  sim_exchange="$HOME/sim-exchange"
  start_exchange "$HOME/sim-state.json"
  control POST /custom/market '{"mode":"on"}' >/dev/null

  if [[ "$views_start" == old ]]; then
    start_app "$artifacts/stderr-before.txt"
    click "push button" "Sign in"
    shows Connected 60
    sleep "$settle_s"
    measure cpu_home_before "home view, signed in" "$app_pid"
    "$probe" close "$window"
    exits_cleanly "$artifacts/stderr-before.txt"
    exit 0
  fi

  # The floor: MiniBrowser on a static page whose one price line changes four times a second.
  minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
  if [[ -x "$minibrowser" ]]; then
    cat >"$HOME/price.html" <<'PAGE'
<!doctype html>
<html><head><meta charset="utf-8"><title>Price</title></head>
<body><p id="price">BTCUSDT 100000.00</p>
<script>
  let step = 0;
  setInterval(() => {
    step += 1;
    document.getElementById("price").textContent = "BTCUSDT " + (100000 + (step % 400) / 4).toFixed(2);
  }, 250);
</script>
</body></html>
PAGE
    "$minibrowser" "file://$HOME/price.html" 2>"$artifacts/minibrowser.txt" &
    minibrowser_pid=$!
    "$probe" wait Price 60 >/dev/null || fail "MiniBrowser showed no page titled Price"
    sleep "$settle_s"
    measure cpu_minibrowser "MiniBrowser, one price line changing four times a second" "$minibrowser_pid"
    kill "$minibrowser_pid" && wait "$minibrowser_pid" 2>/dev/null || true
  fi

  # Home, the agent connected and polling: the CPU, and the pushes and drawn frames over the same
  # time from the application's trace lines ("Veltrano: pushed NAME MS", "Veltrano: drew MS").
  use_fake_agent
  write_agent_script
  VELTRANO_TRACE_PUSHES=1 start_app "$artifacts/stderr-views.txt"
  log="$artifacts/stderr-views.txt"
  click "push button" "Sign in"
  shows Connected 60
  connect_claude_code
  sleep "$settle_s"
  measure cpu_home_agent "home view, the agent connected and polling" "$app_pid"
  # A burst: pushes less than 100 ms apart (the exchange sends its ticks together once a second).
  awk -v s="$measure_s" '
    $2 == "pushed" && $3 == "exchange-snapshot" {
      pushes++
      if (last == "" || $4 - last >= 100) { bursts++; size = 0 }
      size++; if (size > most) most = size
      last = $4
    }
    $2 == "pushed" && $3 != "exchange-snapshot" { events[$3]++ }
    END {
      printf "home view: %d exchange-snapshot pushes in %d bursts (at most %d in one) over %d s", pushes, bursts, most, s
      for (e in events) { others = others sprintf("%s %s %d", sep, e, events[e]); sep = "," }
      if (others != "") printf "; other pushes:%s", others
      printf "\n= pushes_per_s %.1f\n= bursts_per_s %.1f\n= max_burst %d\n", pushes / s, bursts / s, most
    }' <<<"$trace"

  # Sheets on a live BTC sheet.
  allow_btc_sheets 5
  click "push button" "Close Settings"
  sent=$(last_received)
  review_btc_focus_plan
  click "push button" "Go live"
  shows "Plan approved. Check Sheets for the exchange’s live status." 120
  until_true 60 "the exchange received no sheet update for BTC" sheet_updates_since "$sent" >/dev/null
  click "push button" Sheets
  sleep "$settle_s"
  measure cpu_sheets "Sheets, on a live BTC sheet" "$app_pid"

  # "Market making" with three RFQs routed: BTC open to custom quotes in the Markets settings, the
  # Make lane's limits allowing it, a subscription to BTC published and confirmed by the exchange,
  # then three BTC digitals offered 20 minutes out; measured on the Inbox tab. The lane stays paused
  # (it is never taken live): routing and the inbox need only the subscription.
  # A review the Make lane refuses as stale ("Make changed. Refresh before applying this action.")
  # is made again from freshly opened settings, as the user would.
  for attempt in 1 2 3; do
    "$probe" key "$window" ctrl+comma || fail "could not type Ctrl+comma"
    click "push button" Markets
    if ! checked "Custom quotes BTCUSDT"; then click "check box" "Custom quotes BTCUSDT"; fi
    click "entry" "Shared max size BTCUSDT"
    "$probe" key "$window" ctrl+a && "$probe" type 5 || fail "could not type the BTC cap"
    click "push button" "Review asset changes"
    probe_page wait "Save reviewed assets" 30 >/dev/null 2>&1 && break
    (( attempt < 3 )) || fail "the asset review was refused three times"
    echo "the asset review was refused: $(probe_page match 'Make changed.*' 1 2>/dev/null || echo 'no reason shown')"
    click "push button" "Close Settings"
  done
  if probe_page locate "check box" "I confirm these cap increases" 3 >/dev/null 2>&1; then
    click "check box" "I confirm these cap increases"
  fi
  click "push button" "Save reviewed assets"
  click "push button" "Close Settings"
  click "push button" "Market making"
  if ! checked BTC; then
    click "check box" BTC
    click "push button" "Stage settings for review"
    click "push button" "Apply local settings"
  fi
  click "page tab" Subscriptions
  click "push button" "New subscription"
  click "push button" "All markets and structures"
  for asset in ETH SOL XRP ANT; do click "check box" "$asset"; done  # the lane allows BTC only
  click "entry" "Maximum full-size payout (USD)"
  "$probe" key "$window" ctrl+a && "$probe" type 1000 || fail "could not type the payout"
  click "push button" "Stage subscription for review"
  click "push button" "Apply subscription revision"
  shows "Exchange: confirmed" 60
  for _ in 1 2 3; do
    routed=$(control POST /custom/offer '{"asset":"BTCUSDT","kind":"digital","horizon_ms":1200000,"window_s":600}' |
      /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["routed"])')
    [[ "$routed" == True ]] || fail "the exchange did not route an offer to the subscription"
  done
  click "page tab" "Inbox (3)"
  sleep "$settle_s"
  measure cpu_making "\"Market making\", three RFQs in the inbox" "$app_pid"

  "$probe" close "$window"
  exits_cleanly "$log"
  exit 0
fi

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
