#!/usr/bin/env bash
# Start-up cost of the panel mode, which the desktop widgets run every 15 s: wall time of
# `vornatil --panel-json` on a 10 KB panel file against `cat` of the same file.
# Usage: bench/panel_json.sh [BUILD_DIR]   (default: build; a Release build gives the real figure)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
program="$build/bin/vornatil"
[ -x "$program" ] || { echo "no $program; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Vornatil"
panel="$work/Vornatil/panel-state.json"
python3 - "$panel" <<'PY'
import json, sys
services = ["Codex", "Cursor", "Claude", "Kimi", "Antigravity"]
entries, i = [], 0
while len(json.dumps({"appPath": "/usr/bin/vornatil", "providers": entries,
                      "updatedAt": 1766300000.25, "version": 1}, indent=1)) < 10 * 1024:
    entries.append({"name": services[i % 5] + "-" + str(i), "remaining": 100 - (i * 7.3) % 100,
                    "stale": i % 3 == 0})
    i += 1
with open(sys.argv[1], "w") as f:
    json.dump({"version": 1, "updatedAt": 1766300000.25, "providers": entries,
               "appPath": "/usr/bin/vornatil"}, f, indent=1)
PY
echo "panel file: $(stat -c %s "$panel") bytes"

export XDG_DATA_HOME="$work"
hyperfine -N --warmup 10 --runs 200 --export-json "$work/times.json" \
  --command-name cat "cat $panel" \
  --command-name "vornatil --panel-json" "$program --panel-json"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
cat, ours = results["cat"], results["vornatil --panel-json"]
print(f"cat:                   mean {cat['mean'] * 1e3:.3f} ms, median {cat['median'] * 1e3:.3f} ms")
print(f"vornatil --panel-json: mean {ours['mean'] * 1e3:.3f} ms, median {ours['median'] * 1e3:.3f} ms")
print(f"ratio (mean): {ours['mean'] / cat['mean']:.2f}x, (median): {ours['median'] / cat['median']:.2f}x  (target: at most 2x)")
PY
