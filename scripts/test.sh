#!/usr/bin/env bash
# Installs what is missing, builds the system and runs the whole test suite twice: in an optimised build,
# then in a debug build with AddressSanitizer and UndefinedBehaviorSanitizer. Each build's output goes to
# build.log in its build directory and its progress shows in a few lines; ctest's output shows in full.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4   # the network tests start real DICOM peers; keep the load moderate

"$root/scripts/build.sh" --as test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

# The minute-long suspension test ran in the optimised build; the sanitizers add nothing to its waiting.
"$root/scripts/build.sh" --as test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVELLO_SANITIZE=ON -DORVELLO_SLOW_TESTS=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
