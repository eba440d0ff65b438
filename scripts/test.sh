#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the whole test suite twice: in an optimised build,
# then in a debug build with AddressSanitizer and UndefinedBehaviorSanitizer. Each build's output goes to
# build.log in its build directory and its progress shows in a few lines; ctest's output shows in full.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

# Qt's runtime directory stays inside each build, also for the test programs that the build itself runs to list
# their tests: without XDG_RUNTIME_DIR, each would make runtime-<user> in the system's temporary directory and
# leave it there. The tests' own setting (tests/CMakeLists.txt) names the same directory.
runtime_dir() { mkdir -p "$1/runtime" && chmod 700 "$1/runtime" && echo "$1/runtime"; }

# Runs one build's suite, each test program reporting into test-reports/ of the build, and names at the end every
# test that skipped itself and why (ctest counts it as passed); the exit status is ctest's.
run_suite() {
  local dir="$1" name="$2" status=0
  shift 2
  rm -rf "$dir/test-reports" && mkdir -p "$dir/test-reports"
  (cd "$dir" && env ORVELLO_TEST_REPORTS="$dir/test-reports" "$@" ctest --output-on-failure -j "$jobs") || status=$?
  "$root/scripts/skipped-tests.sh" "$name" "$dir/test-reports"
  return "$status"
}

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4   # the network tests start real DICOM peers; keep the load moderate

export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR="$(runtime_dir "$root/build")"
"$root/scripts/build.sh" --as test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "$root/build" test

# The minute-long suspension test ran in the optimised build; the sanitizers add nothing to its waiting.
XDG_RUNTIME_DIR="$(runtime_dir "$root/build-asan")"
"$root/scripts/build.sh" --as test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVELLO_SANITIZE=ON -DORVELLO_SLOW_TESTS=OFF
run_suite "$root/build-asan" "test (sanitizers)" ASAN_OPTIONS=detect_leaks=1
