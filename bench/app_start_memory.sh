#!/usr/bin/env bash
# Start time to the smoke marker (median of 10) and the memory of the whole process tree (PSS)
# with the popup hidden after a minute, each against bench/minimal_webview showing the same page
# with the application's web view settings; the PSS also against that floor with WebKit's defaults.
# Run inside a display: xvfb-run -a dbus-run-session -- bench/app_start_memory.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
app="$build/bin/vornatil"
floor="$build/bench/minimal_webview"
page="$root/desktop/pages/index.html"
runs=10
wait_seconds="${WAIT_SECONDS:-60}"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now_ms() { date +%s%3N; }

# shellcheck source=bench/proc_tree.sh
source "$root/bench/proc_tree.sh"

# PSS of a process and all its descendants, in KiB.
tree_pss() {
  local total=0
  for p in $(tree "$1"); do
    local kb
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

fresh_home() {
  local home
  home=$(mktemp -d)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  echo "$home"
}

start_app=()
for _ in $(seq $runs); do
  home=$(fresh_home)
  t0=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
    CODEX_PATH=/nonexistent "$app" --smoke-test 2>/dev/null | grep -q VORNATIL_SMOKE_OK
  start_app+=($(( $(now_ms) - t0 )))
  rm -rf "$home"
done
start_floor=()
for _ in $(seq $runs); do
  t0=$(now_ms)
  "$floor" "$page" --exit-when-loaded 2>/dev/null | grep -q LOADED
  start_floor+=($(( $(now_ms) - t0 )))
done
app_ms=$(printf '%s\n' "${start_app[@]}" | median)
floor_ms=$(printf '%s\n' "${start_floor[@]}" | median)
echo "start to marker, median of $runs: application ${app_ms} ms, floor ${floor_ms} ms"

home=$(fresh_home)
mkdir -p "$home/data/Vornatil"
printf '%s' '{"enabled":{},"selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":false,"autostart":false}' \
  > "$home/data/Vornatil/preferences.json"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
  "$app" --background >/dev/null 2>&1 &
app_pid=$!
"$floor" "$page" >/dev/null 2>&1 &
floor_pid=$!
"$floor" "$page" --webkit-defaults >/dev/null 2>&1 &
default_pid=$!
sleep "$wait_seconds"
app_kb=$(tree_pss $app_pid)
floor_kb=$(tree_pss $floor_pid)
default_kb=$(tree_pss $default_pid)
kill $app_pid $floor_pid $default_pid 2>/dev/null || true
wait 2>/dev/null || true
rm -rf "$home"
echo "PSS after ${wait_seconds} s: application ${app_kb} KiB (popup hidden), floor ${floor_kb} KiB," \
  "floor with WebKit's defaults ${default_kb} KiB"
awk -v a="$app_kb" -v f="$floor_kb" -v d="$default_kb" 'BEGIN {
  printf "application over floor: %+.1f%% (over the floor with WebKit'"'"'s defaults: %+.1f%%)\n",
    (a - f) * 100 / f, (a - d) * 100 / d }'
