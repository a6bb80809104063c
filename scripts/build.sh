#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|asan|tsan] [extra cmake --build args...]
#   release → build/       (the application and the benchmarks)
#   asan    → build-asan/  (all tests, AddressSanitizer + UndefinedBehaviorSanitizer)
#   tsan    → build-tsan/  (the tests labelled tsan, ThreadSanitizer)
#   fuzz    → build-fuzz/  (clang: the libFuzzer targets, target fuzz_targets,
#                           ASan + UBSan; tests labelled fuzz)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/env.sh"
kind=${1:-release}; shift || true
# QM_DEBUG_INFO: the test command asks the sanitizer trees for line tables only
# (-g1): reports keep their files and lines, and the trees compile and link
# faster (no variable tracking at -O2).
case "$kind" in
  release) dir=build;      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TEST_HOOKS=OFF) ;;
  asan)    dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address,undefined -DQM_TEST_HOOKS=ON
                                 "-DCMAKE_CXX_FLAGS_DEBUG=${QM_DEBUG_INFO:--g}" "-DCMAKE_C_FLAGS_DEBUG=${QM_DEBUG_INFO:--g}") ;;
  tsan)    dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread -DQM_TEST_HOOKS=ON
                                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 ${QM_DEBUG_INFO:--g} -DNDEBUG"
                                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 ${QM_DEBUG_INFO:--g} -DNDEBUG") ;;
  fuzz)    dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=address,undefined -DQM_FUZZ=ON
                                 -DQM_TEST_HOOKS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 ${QM_DEBUG_INFO:--g} -DNDEBUG"
                                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 ${QM_DEBUG_INFO:--g} -DNDEBUG") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# Several work trees or people may share a machine: QM_BUILD_DIR picks another folder.
dir=${QM_BUILD_DIR:-$dir}
[[ "$dir" = /* ]] || dir="$root/$dir"
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" -DQM_DEPS_DIR="$QM_DEPS_DIR" >/dev/null
cmake --build "$dir" -j "$QM_JOBS" "$@"
