# Sourced by the benchmark scripts: the pids of a process tree.
tree() { # PID -> the pid and all its descendants
  local pids=("$1") all=()
  while [ ${#pids[@]} -gt 0 ]; do
    local next=()
    for p in "${pids[@]}"; do
      all+=("$p")
      mapfile -t kids < <(pgrep -P "$p" || true)
      next+=("${kids[@]}")
    done
    pids=("${next[@]}")
  done
  echo "${all[@]}"
}
