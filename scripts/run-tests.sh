#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite:
# every test under ASan+UBSan, then the engine's tests again under ThreadSanitizer,
# then a short fixed run of each libFuzzer target (clang tree build-fuzz/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/env.sh"
bash "$here/setup.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

export QM_DEBUG_INFO="${QM_DEBUG_INFO:--g1}"
bash "$here/build.sh" asan

# The other two trees build at the lowest priority while the ASan tests run:
# the end-to-end tests spend much of their time waiting on the program, and
# the compilers take only what the tests leave idle.
mkdir -p "$root/build-tsan"
others_log="$root/build-tsan/background-build.log"
# Its own process group, to be stopped as a whole; not its own session, which
# would give it a scheduling group of its own and an equal share of the CPU.
set -m
nice -n 19 bash -c 'bash "$1/build.sh" tsan --target tsan_tests && bash "$1/build.sh" fuzz --target fuzz_targets' \
  _ "$here" >"$others_log" 2>&1 &
others=$!
set +m
trap 'kill -- "-$others" 2>/dev/null || true' EXIT
(cd "$root/build-asan" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600)

if ! wait "$others"; then
  cat "$others_log"
  echo "run-tests: building the ThreadSanitizer or fuzzing tree failed" >&2
  exit 1
fi
trap - EXIT
(cd "$root/build-tsan" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600 -L tsan)
(cd "$root/build-fuzz" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600 -L fuzz)
