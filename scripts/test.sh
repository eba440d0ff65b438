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

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4   # the network tests start real DICOM peers; keep the load moderate

export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR="$(runtime_dir "$root/build")"
"$root/scripts/build.sh" --as test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

# The minute-long suspension test ran in the optimised build; the sanitizers add nothing to its waiting.
XDG_RUNTIME_DIR="$(runtime_dir "$root/build-asan")"
"$root/scripts/build.sh" --as test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVELLO_SANITIZE=ON -DORVELLO_SLOW_TESTS=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
