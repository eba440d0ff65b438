#!/usr/bin/env bash
# Configures and builds one tree quietly:
#   build.sh [--as NAME] [--log FILE] [--target T] [--jobs N] <build dir> [extra cmake arguments...]
# The whole output of cmake and of the build goes to a log file in the build directory (build.log, or the FILE
# that --log names); the progress shows in four lines "NAME: built 25 %" to "NAME: built 100 %". When the
# build fails, the end of that log goes to standard error and the script exits with 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  echo "usage: $0 [--as NAME] [--log FILE] [--target T] [--jobs N] <build dir> [cmake arguments...]" >&2
  exit 2
}

name="build"
log_name="build.log"
target=()
jobs="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --as) [ $# -ge 2 ] || usage; name="$2"; shift 2 ;;
    --log) [ $# -ge 2 ] && [[ "$2" =~ ^[^/]+$ ]] || usage; log_name="$2"; shift 2 ;;
    --target) [ $# -ge 2 ] || usage; target=(--target "$2"); shift 2 ;;
    --jobs) [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage; jobs="$2"; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
mkdir -p "$1"
dir="$(cd "$1" && pwd)"
shift
log="$dir/$log_name"
shown="${log#"$root"/}"   # relative to the checkout where it lies in it

# Debian's awk is mawk, which reads a pipe in blocks of its own: the progress would show long after the build
# reached it. Told to, it reads line by line.
progress_awk=(awk)
case "$(awk -W version 2>&1 </dev/null || true)" in
  *mawk*) progress_awk=(awk -W interactive) ;;
esac

echo "$name: building ${target[1]:+${target[1]} in }${dir#"$root"/}/ (its output goes to $shown)"
if ! {
  cmake -S "$root" -B "$dir" "$@" &&
    cmake --build "$dir" -j "$jobs" "${target[@]}"
} 2>&1 | tee "$log" | "${progress_awk[@]}" -v name="$name" -v mark=25 '
  /^\[ *[0-9]+%\]/ {
    percent = substr($0, 2, index($0, "%") - 2) + 0
    if (percent >= mark) {
      printf "%s: built %d %%\n", name, percent
      fflush()
      while (mark <= percent) mark += 25
    }
  }'; then
  echo "$name: the build failed; the end of $shown:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
