# Sourced by the benchmark scripts: where a process's PSS lies, by kind of mapping.
#
#   pss_split PID -> "kind KiB" lines
#
# heap: [heap], malloc's main arena. arena: anonymous mappings at 64-MiB boundaries, where
# malloc's other arenas lie. stack: [stack] and every mapping holding a thread's stack pointer
# (/proc/PID/task/TID/syscall). anon: any other anonymous mapping (malloc's mapped blocks,
# JavaScriptCore's and WebKit's own heaps). shared: memfd and /dev/shm (buffers shared with the
# display and the other processes). code: executables and libraries. file: any other file.
pss_split() {
  local pid="$1" sps
  sps=$(cat /proc/"$pid"/task/*/syscall 2>/dev/null | awk 'NF >= 9 {print $(NF - 1)}' | tr '\n' ' ')
  awk -v sps="$sps" '
    function hex(s,    i, c, v) {
      s = tolower(s); sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
      return v
    }
    BEGIN { n = split(sps, sp, " "); for (i = 1; i <= n; i++) spv[i] = hex(sp[i]) }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); lo = hex(r[1]); hi = hex(r[2])
      name = ""; for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      kind = ""
      for (i = 1; i <= n; i++) if (spv[i] >= lo && spv[i] < hi) kind = "stack"
      if (kind == "") {
        if (name == "[heap]") kind = "heap"
        else if (name == "[stack]") kind = "stack"
        else if (name == "" || name ~ /^\[anon/) kind = (lo % 67108864 == 0) ? "arena" : "anon"
        else if (name ~ /^\/memfd:|^\/dev\/shm|^\/SYSV|\(deleted\)$/) kind = "shared"
        else if (name ~ /\.so(\.|$)|^\/usr\/(lib|libexec|bin)\// && $2 ~ /x/) kind = "code"
        else if (name ~ /\.so(\.|$)/) kind = "code"
        else if (name ~ /^\[/) kind = "other"
        else kind = "file"
      }
      next
    }
    /^Pss:/ { pss[kind] += $2 }
    END { for (k in pss) print k, pss[k] }' "/proc/$pid/smaps" 2>/dev/null
}
