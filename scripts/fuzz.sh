#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (built by `scripts/build.sh fuzz`).
#   scripts/fuzz.sh [SECONDS] [NAME...]     each target (or the named ones) for
#                                           SECONDS (default 120); new inputs are
#                                           kept in build-fuzz/corpus/NAME, crashes
#                                           in build-fuzz/crashes/NAME
#   scripts/fuzz.sh --smoke RUNS BINARY SEEDS WORK
#                                           what CTest's fuzz.* tests run: the seeds,
#                                           then RUNS mutated inputs from a fixed seed
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

if [ "${1:-}" = "--smoke" ]; then
  runs=$2 binary=$3 seeds=$4 work=$5
  rm -rf "$work"
  mkdir -p "$work/new" "$work/crash"
  cd "$work"
  # The first folder receives new inputs, so the seeds in the tree stay untouched.
  exec "$binary" -runs="$runs" -seed=1 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/crash/" "$work/new" "$seeds"
fi

source "$here/env.sh"
seconds=${1:-120}
[ $# -gt 0 ] && shift
bash "$here/setup.sh"
bash "$here/build.sh" fuzz --target fuzz_targets
build=${QM_BUILD_DIR:-$root/build-fuzz}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in "$root"/tests/fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$crashes" && "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
          -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$root/tests/fuzz/corpus/$name"); then
    echo "fuzz: $name FAILED (inputs in $crashes)"
    status=1
  fi
done
exit $status
