#!/usr/bin/env bash
# The first snapshot after start on a week of history (bench/history_week, as bench/popup_week.sh
# writes it), one cold run per process (bench/first_snapshot), RUNS times (default 15): each run's
# line, then the median and the range of the first snapshot, of its time under the Engine lock and
# of the text a fresh page is handed for it.
# With a second build folder, its runs take turns with the first's on the same week, and each
# gets its own summary.
#
#   bench/first_snapshot.sh [BUILD_DIR [OTHER_BUILD_DIR]] [--runs N] [--shown-hours H]
set -euo pipefail
builds=()
while [ $# -gt 0 ] && [ "${1#--}" = "$1" ] && [ ${#builds[@]} -lt 2 ]; do builds+=("$1"); shift; done
[ ${#builds[@]} -gt 0 ] || builds=("build")
runs=15
shown_hours=24
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --shown-hours) shown_hours="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for build in "${builds[@]}"; do
  for f in "$build/bench/history_week" "$build/bench/first_snapshot"; do
    [ -x "$f" ] || { echo "missing $f (build with -DVORNATIL_BENCH=ON)" >&2; exit 2; }
  done
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${builds[0]}/bench/history_week" "$work/history.json" "$work/windows.json" --shown-hours "$shown_hours"
echo "load: $(uptime)"
for _ in $(seq "$runs"); do
  for i in "${!builds[@]}"; do
    line=$("${builds[$i]}/bench/first_snapshot" "$work/history.json" "$work/windows.json")
    echo "${builds[$i]}: $line"
    echo "$line" >>"$work/lines.$i"
  done
done
echo "load: $(uptime)"
for i in "${!builds[@]}"; do
  echo "${builds[$i]}:"
  awk '{
      for (i = 1; i <= NF; i++) {
        if ($i == "first" && !(NR in first)) first[NR] = $(i + 1)
        if ($i == "lock" && !(NR in lock)) lock[NR] = $(i + 1)
        if ($i == "page" && !(NR in page)) page[NR] = $(i + 1)
      }
    }
    function summary(name, a,    n, i, j, t, s) {
      n = 0; for (i in a) s[++n] = a[i] + 0
      for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      printf "  %s: median %.2f ms, %.2f to %.2f ms over %d cold runs\n", name,
        (n % 2) ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2, s[1], s[n], n
    }
    END {
      summary("first snapshot", first); summary("under the Engine lock", lock)
      summary("a fresh page'"'"'s text", page)
    }' "$work/lines.$i"
done
