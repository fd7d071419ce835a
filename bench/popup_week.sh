#!/usr/bin/env bash
# The tray application on a week of history (bench/history_week) with the Codex stand-in
# (bench/week_codex), with the popup shown and with it hidden, side by side with the floor
# (bench/minimal_webview showing the same index.html) in one run. Each runs in a display of its
# own (xvfb-run with openbox), so none takes the focus from another.
#
#   bench/popup_week.sh [BUILD_DIR] [--minutes N] [--settle S] [--shown-hours H] [--list]
#
# Measured over N minutes (default 10) after S seconds of start-up (default 60), for each
# process tree: CPU (user + system, reaped children included) as seconds and share of one core,
# context switches per second over all threads (wakeups), CPU per 15 s (the publish period; max
# and median), and PSS at the end; over the whole run the highest tree PSS and the application's
# peak RSS (VmHWM) against its RSS at the end. The stand-in, started at every refresh and reaped
# by the application, counts in its tree; its own CPU is reported too, and the application's
# figures without it ("-app" rows).
#
# Over the same minutes bench/tree_sampler reads every thread's run time every 10 ms and reports
# the trees' CPU per burst ("per burst" rows; --list prints every burst with its biggest
# processes). The stand-in answers the usage request after 500 ms ("reply-delay-ms"), asleep, as
# a real client waits on the network, so the publish saying a refresh began and the one after
# its reply fall in bursts of their own. A burst is still not always one publish: the refresh's
# recording and history write run on one thread right before the publish that follows them,
# and land in its burst.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build="$1"; shift; fi
minutes=10
settle=60
shown_hours=24
list=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --shown-hours) shown_hours="$2"; shift 2 ;;
    --list) list=(--list); shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
app="$build/bin/vornatil"
floor="$build/bench/minimal_webview"
generator="$build/bench/history_week"
standin="$build/bench/week_codex"
sampler="$build/bench/tree_sampler"
for f in "$app" "$floor" "$generator" "$standin" "$sampler"; do
  [ -x "$f" ] || { echo "missing $f (build with -DVORNATIL_BENCH=ON)" >&2; exit 2; }
done
work=$(mktemp -d)
cleanup() {
  for f in "$work"/pid.*; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tick=$(getconf CLK_TCK)

home_for() { # NAME -> a home with the week's history, preferences and the stand-in
  local home="$work/$1"
  mkdir -p "$home/data/Vornatil" "$home/config" "$home/run" "$home/codex"
  chmod 700 "$home/run"
  cp "$work/history.json" "$home/data/Vornatil/usage-history-v2.json"
  printf '%s' '{"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":false,"Kimi":false},"selectedProvider":"Codex","selectedWindows":{"Codex":"codex-secondary-10080"},"chart":"remaining","miniPanel":false,"autostart":false}' \
    > "$home/data/Vornatil/preferences.json"
  cp "$standin" "$home/codex/codex"
  chmod +x "$home/codex/codex"
  cp "$work/windows.json" "$home/codex/windows.json"
  echo 500 > "$home/codex/reply-delay-ms"
  echo "$home"
}

# Runs COMMAND... in a display of its own with a window manager; writes the command's pid to
# the file PIDFILE.
in_display() {
  local pidfile="$1"; shift
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
    openbox >/dev/null 2>&1 &
    sleep 1
    "$@" >/dev/null 2>&1 &
    echo $! > "'"$pidfile"'"
    wait $!' bash "$@" >/dev/null 2>&1 &
}

us_per_tick=$((1000000 / tick))
# The stand-in's CPU so far in one home, in microseconds, and how many were started: each notes
# its own total beside itself after every reply.
standin_cpu() {
  cat "$1"/codex/cpu/* 2>/dev/null | awk '{s += $1; n++} END {printf "%d %d\n", s, n}'
}

# shellcheck source=bench/proc_tree.sh
source "$root/bench/proc_tree.sh"

# One line for a tree: cpu_ticks switches pss_kib
measure() {
  local total_cpu=0 total_switches=0 total_pss=0
  for p in $(tree "$1"); do
    local cpu sw pss
    cpu=$(awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sw=$( (cat /proc/"$p"/task/*/status 2>/dev/null || true) |
      awk '/ctxt_switches/ {s += $2} END {print s + 0}')
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total_cpu=$((total_cpu + ${cpu:-0}))
    total_switches=$((total_switches + ${sw:-0}))
    total_pss=$((total_pss + ${pss:-0}))
  done
  echo "$total_cpu $total_switches $total_pss"
}

"$generator" "$work/history.json" "$work/windows.json" --shown-hours "$shown_hours"

names=(shown hidden floor)
home_shown=$(home_for shown)
home_hidden=$(home_for hidden)
env_for() {
  local home="$1"
  echo "HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run CODEX_PATH=$home/codex/codex"
}
in_display "$work/pid.shown" env $(env_for "$home_shown") "$app" --show
in_display "$work/pid.hidden" env $(env_for "$home_hidden") "$app" --background
in_display "$work/pid.floor" "$floor" "$root/desktop/pages/index.html"
for n in "${names[@]}"; do
  for _ in $(seq 100); do [ -s "$work/pid.$n" ] && break; sleep 0.1; done
  declare "pid_$n=$(cat "$work/pid.$n")"
done

# Start-up: the highest tree PSS while settling.
declare -A peak
for n in "${names[@]}"; do peak[$n]=0; done
sample_peaks() {
  for n in "${names[@]}"; do
    local pid_var="pid_$n" pss
    pss=$(measure "${!pid_var}" | awk '{print $3}')
    if [ "$pss" -gt "${peak[$n]}" ]; then peak[$n]=$pss; fi
  done
}
for _ in $(seq "$settle"); do sample_peaks; sleep 1; done

declare -A cpu0 sw0 last_cpu std0 std_starts0 last_std
declare -A slices app_slices
for n in "${names[@]}"; do
  pid_var="pid_$n"
  read -r c s _ < <(measure "${!pid_var}")
  cpu0[$n]=$c; sw0[$n]=$s; last_cpu[$n]=$c; slices[$n]=""; app_slices[$n]=""
  std0[$n]=0; std_starts0[$n]=0
  if [ "$n" != floor ]; then
    home_var="home_$n"
    read -r std0[$n] std_starts0[$n] < <(standin_cpu "${!home_var}")
  fi
  last_std[$n]=${std0[$n]}
done
t0=$(date +%s.%N)
seconds=$((minutes * 60))
# Stopped at the end of the loop below, so that it covers the same time as the figures above.
"$sampler" "${list[@]}" shown="$pid_shown" hidden="$pid_hidden" floor="$pid_floor" \
  > "$work/bursts" &
echo $! > "$work/pid.sampler"
for i in $(seq "$seconds"); do
  sleep 1
  if [ $((i % 15)) -eq 0 ]; then
    for n in "${names[@]}"; do
      pid_var="pid_$n"
      read -r c _ pss < <(measure "${!pid_var}")
      std=0
      if [ "$n" != floor ]; then
        home_var="home_$n"
        read -r std _ < <(standin_cpu "${!home_var}")
      fi
      slices[$n]+="$((c - last_cpu[$n])) "
      app_slices[$n]+="$(((c - last_cpu[$n]) * us_per_tick - (std - last_std[$n]))) "
      last_cpu[$n]=$c; last_std[$n]=$std
      if [ "$pss" -gt "${peak[$n]}" ]; then peak[$n]=$pss; fi
    done
  fi
done
t1=$(date +%s.%N)
kill -TERM "$(cat "$work/pid.sampler")"
wait "$(cat "$work/pid.sampler")"

echo "week of history: $(stat -c %s "$work/history.json") bytes; ${minutes} min after ${settle} s"
printf '%-7s %9s %7s %10s %12s %12s %10s %10s\n' run cpu_s core_% wakeups/s "per15s_max" \
  "per15s_med" pss_MiB peak_MiB
for n in "${names[@]}"; do
  pid_var="pid_$n"
  read -r c s pss < <(measure "${!pid_var}")
  max=$(echo ${slices[$n]} | tr ' ' '\n' | sort -n | tail -1)
  med=$(echo ${slices[$n]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  awk -v c=$((c - cpu0[$n])) -v s=$((s - sw0[$n])) -v t0="$t0" -v t1="$t1" -v tick="$tick" \
    -v max="$max" -v med="$med" -v pss="$pss" -v peak="${peak[$n]}" -v n="$n" 'BEGIN {
      d = t1 - t0
      printf "%-7s %9.2f %7.2f %10.1f %10.0fms %10.0fms %10.1f %10.1f\n", n, c / tick,
        c / tick / d * 100, s / d, max * 1000 / tick, med * 1000 / tick, pss / 1024, peak / 1024
    }'
  eval "final_pss_$n=$pss"
done
for n in shown hidden; do
  pid_var="pid_$n"
  awk -v n="$n" '/VmHWM|VmRSS/ {v[$1] = $2} END {
    printf "%s application: peak RSS %.1f MiB, RSS now %.1f MiB (%+.0f%%)\n", n, v["VmHWM:"] / 1024,
      v["VmRSS:"] / 1024, (v["VmHWM:"] - v["VmRSS:"]) * 100 / v["VmRSS:"] }' "/proc/${!pid_var}/status"
done
# The application's own figures: its tree without the stand-in.
for n in shown hidden; do
  pid_var="pid_$n"; home_var="home_$n"
  read -r c _ _ < <(measure "${!pid_var}")
  read -r std starts < <(standin_cpu "${!home_var}")
  max=$(echo ${app_slices[$n]} | tr ' ' '\n' | sort -n | tail -1)
  med=$(echo ${app_slices[$n]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  awk -v us=$(((c - cpu0[$n]) * us_per_tick - (std - std0[$n]))) -v std=$((std - std0[$n])) \
    -v starts=$((starts - std_starts0[$n])) -v t0="$t0" -v t1="$t1" -v max="$max" -v med="$med" \
    -v n="$n" 'BEGIN {
      d = t1 - t0
      printf "%-7s %9.2f %7.2f %10s %10.0fms %10.0fms   (stand-in: %.3f s in %d starts)\n", n "-app",
        us / 1e6, us / 1e6 / d * 100, "", max / 1000, med / 1000, std / 1e6, starts
    }'
done
awk -v a="$final_pss_shown" -v f="$final_pss_floor" \
  'BEGIN {printf "shown tree PSS over the floor: %+.1f%%\n", (a - f) * 100 / f}'
cat "$work/bursts"
