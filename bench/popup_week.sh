#!/usr/bin/env bash
# The tray application on a week of history (bench/history_week) with the Codex stand-in
# (bench/week_codex), with the popup shown and with it hidden, side by side with the floor
# (bench/minimal_webview showing the same index.html with the application's web view settings,
# "floor"; and with WebKit's defaults, "floor_wk") in one run. Each runs in a display of its own
# (xvfb-run with openbox), so none takes the focus from another.
#
#   bench/popup_week.sh [BUILD_DIR] [--minutes N] [--settle S] [--shown-hours H] [--list] [--heaps]
#
# Measured over N minutes (default 10) after S seconds of start-up (default 60), for each
# process tree: CPU (user + system, reaped children included through their parent's cutime and
# cstime) as seconds and share of one core, context switches per second of every thread while it
# lived (wakeups, from bench/tree_sampler; a reaped child's switches are seen only while the
# sampler saw it alive), CPU per 15 s (the publish period; max and median), and PSS at the end;
# over the whole run the highest tree PSS and the application's peak RSS (VmHWM) against its RSS
# at the end. The stand-in, started at every refresh and reaped by the application, counts in
# its tree; its own CPU is reported too, and the application's figures without it ("-app" rows).
# At the end each tree's PSS by process and by kind of mapping (bench/pss_split.sh). --heaps adds
# the applications' malloc figures (malloc_info, called through gdb once everything else is
# measured) and the web processes' JavaScript heap after their last collection (JSC_logGC): what
# it left alive, and the blocks the heap kept once swept.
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
heaps=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --shown-hours) shown_hours="$2"; shift 2 ;;
    --list) list=(--list); shift ;;
    --heaps) heaps=1; shift ;;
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
if [ "$heaps" = 1 ] && ! command -v gdb >/dev/null; then echo "--heaps needs gdb" >&2; exit 2; fi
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
# the file PIDFILE and its standard error to PIDFILE.err.
in_display() {
  local pidfile="$1"; shift
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
    openbox >/dev/null 2>&1 &
    sleep 1
    "$@" >/dev/null 2>"'"$pidfile"'.err" &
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
# shellcheck source=bench/pss_split.sh
source "$root/bench/pss_split.sh"

# One line for a tree: cpu_ticks pss_kib. Switches are the sampler's: threads that came and went
# between two readings here would be lost.
measure() {
  local total_cpu=0 total_pss=0
  for p in $(tree "$1"); do
    local cpu pss
    # stat fields 14-17: utime, stime, cutime, cstime
    cpu=$(awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total_cpu=$((total_cpu + ${cpu:-0}))
    total_pss=$((total_pss + ${pss:-0}))
  done
  echo "$total_cpu $total_pss"
}

"$generator" "$work/history.json" "$work/windows.json" --shown-hours "$shown_hours"

names=(shown hidden floor floor_wk)
home_shown=$(home_for shown)
home_hidden=$(home_for hidden)
env_for() {
  local home="$1"
  echo "HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run CODEX_PATH=$home/codex/codex"
}
# The web process inherits it and notes every collection with the heap's size after it.
gc_log=()
if [ "$heaps" = 1 ]; then gc_log=(JSC_logGC=2); fi
echo "load before: $(uptime)"
in_display "$work/pid.shown" env "${gc_log[@]}" $(env_for "$home_shown") "$app" --show
in_display "$work/pid.hidden" env "${gc_log[@]}" $(env_for "$home_hidden") "$app" --background
in_display "$work/pid.floor" env "${gc_log[@]}" "$floor" "$root/desktop/pages/index.html"
in_display "$work/pid.floor_wk" env "${gc_log[@]}" "$floor" "$root/desktop/pages/index.html" \
  --webkit-defaults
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
    pss=$(measure "${!pid_var}" | awk '{print $2}')
    if [ "$pss" -gt "${peak[$n]}" ]; then peak[$n]=$pss; fi
  done
}
for _ in $(seq "$settle"); do sample_peaks; sleep 1; done

declare -A cpu0 last_cpu std0 std_starts0 last_std
declare -A slices app_slices
for n in "${names[@]}"; do
  pid_var="pid_$n"
  read -r c _ < <(measure "${!pid_var}")
  cpu0[$n]=$c; last_cpu[$n]=$c; slices[$n]=""; app_slices[$n]=""
  std0[$n]=0; std_starts0[$n]=0
  if [ "${n#floor}" = "$n" ]; then
    home_var="home_$n"
    read -r std0[$n] std_starts0[$n] < <(standin_cpu "${!home_var}")
  fi
  last_std[$n]=${std0[$n]}
done
t0=$(date +%s.%N)
seconds=$((minutes * 60))
# Stopped at the end of the loop below, so that it covers the same time as the figures above.
"$sampler" "${list[@]}" shown="$pid_shown" hidden="$pid_hidden" floor="$pid_floor" \
  floor_wk="$pid_floor_wk" > "$work/bursts" &
echo $! > "$work/pid.sampler"
for i in $(seq "$seconds"); do
  sleep 1
  if [ $((i % 15)) -eq 0 ]; then
    for n in "${names[@]}"; do
      pid_var="pid_$n"
      read -r c pss < <(measure "${!pid_var}")
      std=0
      if [ "${n#floor}" = "$n" ]; then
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

echo "load after: $(uptime)"
echo "week of history: $(stat -c %s "$work/history.json") bytes; ${minutes} min after ${settle} s"
printf '%-8s %9s %7s %10s %12s %12s %10s %10s\n' run cpu_s core_% wakeups/s "per15s_max" \
  "per15s_med" pss_MiB peak_MiB
for n in "${names[@]}"; do
  pid_var="pid_$n"
  read -r c pss < <(measure "${!pid_var}")
  max=$(echo ${slices[$n]} | tr ' ' '\n' | sort -n | tail -1)
  med=$(echo ${slices[$n]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  # Every thread's switches while it lived, from the sampler's wakeups rows.
  wakeups=$(awk -v n="$n" '/^wakeups/ {w = 1; next} w && $1 == n && $2 ~ /^[0-9]+$/ {print $3}' "$work/bursts")
  awk -v c=$((c - cpu0[$n])) -v w="${wakeups:-nan}" -v t0="$t0" -v t1="$t1" -v tick="$tick" \
    -v max="$max" -v med="$med" -v pss="$pss" -v peak="${peak[$n]}" -v n="$n" 'BEGIN {
      d = t1 - t0
      printf "%-8s %9.2f %7.2f %10.2f %10.0fms %10.0fms %10.1f %10.1f\n", n, c / tick,
        c / tick / d * 100, w, max * 1000 / tick, med * 1000 / tick, pss / 1024, peak / 1024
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
  read -r c _ < <(measure "${!pid_var}")
  read -r std starts < <(standin_cpu "${!home_var}")
  max=$(echo ${app_slices[$n]} | tr ' ' '\n' | sort -n | tail -1)
  med=$(echo ${app_slices[$n]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  awk -v us=$(((c - cpu0[$n]) * us_per_tick - (std - std0[$n]))) -v std=$((std - std0[$n])) \
    -v starts=$((starts - std_starts0[$n])) -v t0="$t0" -v t1="$t1" -v max="$max" -v med="$med" \
    -v n="$n" 'BEGIN {
      d = t1 - t0
      printf "%-8s %9.2f %7.2f %10s %10.0fms %10.0fms   (stand-in: %.3f s in %d starts)\n", n "-app",
        us / 1e6, us / 1e6 / d * 100, "", max / 1000, med / 1000, std / 1e6, starts
    }'
done
for n in shown hidden; do
  pss_var="final_pss_$n"
  awk -v a="${!pss_var}" -v f="$final_pss_floor" -v g="$final_pss_floor_wk" -v n="$n" 'BEGIN {
    printf "%s tree PSS over the floor: %+.1f%% (over the WebKit-default floor: %+.1f%%)\n", n,
      (a - f) * 100 / f, (a - g) * 100 / g }'
done
cat "$work/bursts"

# Where each tree's memory lies: per process, and by kind of mapping (see bench/pss_split.sh).
kinds=(heap arena anon stack shared code file other)
echo "PSS at the end by process and kind of mapping, MiB"
printf '%-8s %-22s %6s' run process pss
printf ' %6s' "${kinds[@]}"
printf '\n'
for n in "${names[@]}"; do
  pid_var="pid_$n"
  for p in $(tree "${!pid_var}"); do
    name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    pss_split "$p" | awk -v run="$n" -v name="$name" -v list="${kinds[*]}" '
      { v[$1] = $2; total += $2 }
      END {
        if (total < 512) exit
        printf "%-8s %-22s %6.1f", run, name, total / 1024
        k = split(list, kinds, " ")
        for (i = 1; i <= k; i++) printf " %6.1f", v[kinds[i]] / 1024
        printf "\n"
      }'
  done
done

if [ "$heaps" = 1 ]; then
  echo "heaps at the end"
  for n in shown hidden; do
    pid_var="pid_$n"
    info="$work/malloc.$n.xml"
    timeout 60 gdb -p "${!pid_var}" -batch -nx \
      -ex "set \$f = (void *) fopen(\"$info\", \"w\")" -ex 'call (int) malloc_info(0, $f)' \
      -ex 'call (int) fclose($f)' >/dev/null 2>&1 || true
    # Each arena's figures, then the totals after the last one ("rest" holds the top chunk).
    awk -v n="$n" '
      function size() { match($0, /size="[0-9]+"/); return substr($0, RSTART + 6, RLENGTH - 7) }
      /<heap nr=/ { arenas++; inside = 1 }
      /<\/heap>/ { inside = 0 }
      inside { next }
      /<system type="current"/ { cur = size() }
      /<total type="fast"|<total type="rest"/ { free += size() }
      /<total type="mmap"/ { mm = size() }
      END {
        if (cur == "") { printf "%-8s malloc: not read\n", n; exit }
        printf "%-8s malloc: %d arenas, %.1f MiB from the system, %.1f MiB of it free, %.1f MiB in mapped blocks\n",
          n, arenas, cur / 1048576, free / 1048576, mm / 1048576
      }' "$info" 2>/dev/null || echo "$n malloc: not read"
  done
  for n in shown hidden floor floor_wk; do
    # "... v=V kb ... => M kb, p=... END]" ends a collection: V the cells it found alive, M those
    # with the memory the cells report beside them (array buffers' contents, long strings).
    # "finalize ... sweep: A kb => B kb" follows it: the heap once swept, the same memory beside
    # the cells counted in, so B less (M - V) is the blocks kept, live cells and free ones. The
    # kind is on the line that starts a collection (an eden collection leaves the old generation's
    # garbage).
    awk -v n="$n" '/START .*=> [A-Za-z]+Collection/ { scope = $0 ~ /FullCollection/ }
      { ended = match($0, /=> [0-9]+kb, p=/); head = ended ? substr($0, 1, RSTART - 1) : $0
        if (ended) last = substr($0, RSTART + 3) + 0
        while (match(head, /v=[0-9]+kb/)) { cells = substr(head, RSTART + 2) + 0
          head = substr(head, RSTART + RLENGTH) }
        if (ended) { c++; if (scope) { full = last; fullcells = cells; f++ } } }
      /sweep: [0-9]+kb => [0-9]+kb/ { match($0, /sweep: [0-9]+kb => [0-9]+kb/)
        swept = substr($0, RSTART, RLENGTH); sub(/.*=> /, "", swept); kept = swept + 0
        beside = last - cells }
      END { if (c) printf "%-8s JavaScript heap after the last of %d collections: %.1f MiB alive (cells %.1f, memory beside them %.1f); after the last of %d full ones: %s; blocks kept after the last sweep: %s\n",
              n, c, last / 1024, cells / 1024, (last - cells) / 1024, f,
              f ? sprintf("%.1f MiB alive (cells %.1f)", full / 1024, fullcells / 1024) : "none",
              kept != "" ? sprintf("%.1f MiB", (kept - beside) / 1024) : "none"
            else printf "%-8s JavaScript heap: no collection logged\n", n }' "$work/pid.$n.err"
  done
fi
