# Sourced by the static-file benchmarks: ports, server CPU time and medians.
#   free_port                  a free loopback port
#   wait_port PORT             waits until something listens there (at most 10 s)
#   cpu_ticks PID...           user + system CPU time of the processes, in clock ticks
#   per_cpu RATE CPU_SECONDS   what a run of $seconds did in all, per server CPU-second
#   median WHO COLUMN          the median of a column over the rows of WHO in $tmp/figures
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  return 1
}
# The command name in /proc/PID/stat is cut off first, as it may hold blanks.
cpu_ticks() {
  local total=0 pid rest
  for pid in "$@"; do
    rest=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
per_cpu() { awk -v rate="$1" -v cpu="$2" -v s="$seconds" 'BEGIN { printf "%.0f\n", (cpu > 0 ? rate * s / cpu : 0) }'; }
median() {
  awk -v who="$1" -v col="$2" '$1 == who { print $col }' "$tmp/figures" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
