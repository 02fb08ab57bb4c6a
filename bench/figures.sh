# Sourced by the benchmark scripts: records their figures for bench/chart.mjs (an SVG per scenario).
#   figures_begin SCENARIO   starts $BENCH_OUT/SCENARIO.tsv anew (default folder: bench/out)
#   figure CASE UNIT higher|lower OUR-NAME OUR-VALUE PEER-NAME PEER-VALUE
bench_out=${BENCH_OUT:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/out}
figures_begin() {
  mkdir -p "$bench_out"
  figures_file="$bench_out/$1.tsv"
  : >"$figures_file"
}
figure() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$figures_file"
}
