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

bash "$here/build.sh" asan
(cd "$root/build-asan" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600)

bash "$here/build.sh" tsan --target tsan_tests
(cd "$root/build-tsan" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600 -L tsan)

bash "$here/build.sh" fuzz --target fuzz_targets
(cd "$root/build-fuzz" && ctest --output-on-failure -j "$QM_JOBS" --timeout 600 -L fuzz)
