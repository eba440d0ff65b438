#!/usr/bin/env bash
# Compares release builds by running the benchmarks for each in turn, round after round, on the same machine: in
# every round, each measure runs once for every build, one build after the other (in the other order every other
# round), so that the machine's load falls on all of them alike. At the end: each measure's median and range for each build, and each build against
# the first one named (and against the one before it), by the ratio of the medians and by the median of the
# ratios of its runs to the other build's run of the same round.
#
#     benchmarks/compare_builds.sh [--rounds N] [--measures LIST] [--out FILE] NAME=BUILD_DIR ...
#
# A build directory holds `orvello', `store_benchmark' and, for the measure `check', `jobfiles_benchmark'.
# LIST is a comma-separated choice of (default: all of them):
#   page     the `Store' side of store_benchmark 1 4730 4730: one 64 MiB page (colour) and one 21 MiB page (grey)
#   a4       store_benchmark: four A4 pages, grey and colour, `Store' against DCMTK's pipeline
#   batch    benchmarks/service_batch.sh ORVELLO 1000: jobs a second of a batch of one-page jobs
#   held     benchmarks/service_batch.sh ORVELLO 0 1000: CPU of the idle service holding 1000 jobs
#   check    jobfiles_benchmark: CPU of one check of the private state for each held job (and the benchmark's
#            batch of jobs taken and removed, and its copy of a 64 MiB page)
#   small    store_benchmark 40 256 256 with Nagle's algorithm on (TCP_NODELAY=0), by default, and off on both
#            sides (TCP_NODELAY=1)
#   steps    benchmarks/job_steps.sh ORVELLO colour: one 64 MiB job through the service, by step (with perf, if
#            it can sample, for the digest)
# A measure may be limited to some builds: `batch:base+new' runs the batch for the builds named base and new only.
# Every run's figures go to FILE (tab-separated: round, measure, build, figure) as they come, so that a series
# stopped early can still be read: `compare_builds.sh --summary FILE' prints the summary of such a file.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

rounds=8
measures="page,a4,batch,held,check,steps"
out=""
summary_only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --measures) measures="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --summary) summary_only="$2"; shift 2 ;;
    *) break ;;
  esac
done

summarize() {
  python3 - "$1" <<'PY'
import sys, statistics
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1]) if line.strip()]
builds, figures, values = [], [], {}
for round_, figure, build, value in rows:
    if build not in builds:
        builds.append(build)
    if figure not in figures:
        figures.append(figure)
    values.setdefault((figure, build), {})[int(round_)] = float(value)
def fmt(x):
    return f"{x:.4g}"
for figure in figures:
    present = [b for b in builds if (figure, b) in values]
    print(figure)
    for b in present:
        runs = values[(figure, b)]
        v = list(runs.values())
        line = f"  {b:<10} median {fmt(statistics.median(v)):>8}  range {fmt(min(v))}-{fmt(max(v))}  ({len(v)} runs)"
        others = [present[0]] + ([present[present.index(b) - 1]] if present.index(b) > 1 else [])
        for o in others:
            if o == b:
                continue
            ref = values[(figure, o)]
            pairs = [runs[r] / ref[r] for r in runs if r in ref and ref[r] != 0]
            line += f"  /{o}: {statistics.median(v) / statistics.median(list(ref.values())):.3f}"
            if pairs:
                line += f" (pairs: median {statistics.median(pairs):.3f}, {min(pairs):.2f}-{max(pairs):.2f})"
        print(line)
PY
}
if [ -n "$summary_only" ]; then
  summarize "$summary_only"
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 [--rounds N] [--measures LIST] [--out FILE] NAME=BUILD_DIR ..." >&2; exit 2; }
names=()
declare -A dir
for build in "$@"; do
  names+=("${build%%=*}")
  dir[${build%%=*}]="$(cd "${build#*=}" && pwd)"
done
[ -n "$out" ] || out="$(mktemp /tmp/compare_builds.XXXXXX.tsv)"
: >"$out"
log="${out%.tsv}.log"
: >"$log"

record() { # round measure build value; a figure that a run did not give is left out
  if [ -n "$4" ]; then
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$out"
  fi
}

# The builds a measure runs for: all, or those its `:a+b' names.
builds_of() {
  case "$1" in
    *:*) echo "${1#*:}" | tr '+' ' ' ;;
    *) echo "${names[@]}" ;;
  esac
}

run_measure() { # round measure build
  local round="$1" measure="$2" name="$3" d="${dir[$3]}" output
  case "$measure" in
    page)
      # The `Store' side of store_benchmark 1 4730 4730: its child process, which runs the `Store' action on a
      # job of one page, started on the same pages for every build.
      local kind seconds
      for kind in colour grey; do
        seconds="$(store_child "$d" "$kind")" || { echo "$name: the $kind page failed" >>"$log"; continue; }
        record "$round" "page $kind s" "$name" "$seconds"
      done
      ;;
    a4)
      output="$("$d/store_benchmark" 2>>"$log")" || { echo "$output" >>"$log"; return 0; }
      echo "$output" >>"$log"
      record "$round" "A4 grey Store peak MiB" "$name" "$(echo "$output" | awk '/Store action, grey/ { print $6 }')"
      record "$round" "A4 grey pipeline peak MiB" "$name" "$(echo "$output" | awk '/storescu, grey/ { print $5 }')"
      record "$round" "A4 colour Store peak MiB" "$name" "$(echo "$output" | awk '/Store action, colour/ { print $6 }')"
      record "$round" "A4 colour pipeline peak MiB" "$name" "$(echo "$output" | awk '/storescu, colour/ { print $5 }')"
      record "$round" "idle process peak MiB" "$name" "$(echo "$output" | awk '/process without a job/ { print $NF }')"
      record "$round" "A4 grey Store s/page" "$name" "$(echo "$output" | awk '/Store action, grey/ { print $5 }')"
      record "$round" "A4 grey pipeline s/page" "$name" "$(echo "$output" | awk '/storescu, grey/ { print $4 }')"
      record "$round" "A4 grey ratio" "$name" "$(echo "$output" | awk '/ratio/ { n++; if (n == 1) print $2 }')"
      record "$round" "A4 colour Store s/page" "$name" "$(echo "$output" | awk '/Store action, colour/ { print $5 }')"
      record "$round" "A4 colour pipeline s/page" "$name" "$(echo "$output" | awk '/storescu, colour/ { print $4 }')"
      record "$round" "A4 colour ratio" "$name" "$(echo "$output" | awk '/ratio/ { n++; if (n == 2) print $2 }')"
      ;;
    batch)
      output="$("$here/service_batch.sh" "$d/orvello" 1000 2>>"$log")" || { echo "$output" >>"$log"; return 0; }
      echo "$output" >>"$log"
      record "$round" "batch jobs/s" "$name" "$(echo "$output" | sed -n 's/.* in \([0-9.]*\) s: .*/\1/p' | awk '{ if ($1 > 0) print 1000 / $1 }')"
      ;;
    held)
      output="$(HELD_SECONDS=5 "$here/service_batch.sh" "$d/orvello" 0 1000 2>>"$log")" || { echo "$output" >>"$log"; return 0; }
      echo "$output" >>"$log"
      record "$round" "held 1000 CPU ms/s" "$name" "$(echo "$output" | sed -n 's/.*: \([0-9.]*\) ms of CPU a second.*/\1/p')"
      ;;
    small)
      # 40 pages of 256 x 256: the C-STORE round trip, with Nagle's algorithm on in the service, by default, and
      # off on both sides.
      local setting
      for setting in nagle:0 default: both:1; do
        if [ -n "${setting#*:}" ]; then
          output="$(TCP_NODELAY="${setting#*:}" "$d/store_benchmark" 40 256 256 2>>"$log")" || { echo "$output" >>"$log"; continue; }
        else
          output="$(env -u TCP_NODELAY "$d/store_benchmark" 40 256 256 2>>"$log")" || { echo "$output" >>"$log"; continue; }
        fi
        echo "$setting: $output" >>"$log"
        record "$round" "small ${setting%%:*} Store s/page" "$name" "$(echo "$output" | awk '/Store action, grey/ { print $5 }')"
        record "$round" "small ${setting%%:*} pipeline s/page" "$name" "$(echo "$output" | awk '/storescu, grey/ { print $4 }')"
        record "$round" "small ${setting%%:*} Store colour s/page" "$name" "$(echo "$output" | awk '/Store action, colour/ { print $5 }')"
      done
      ;;
    steps)
      output="$(PERF=1 "$here/job_steps.sh" "$d/orvello" colour 2>>"$log")" || { echo "$output" >>"$log"; return 0; }
      echo "$output" >>"$log"
      local step
      for step in "copy" "association" "filled and digested" "(digest" "C-STORE" "release" "action ended" "removal" "whole job"; do
        record "$round" "step: ${step#(}" "$name" "$(echo "$output" | sed -n "s/.*$step \([0-9]*\).*/\1/p")"
      done
      ;;
    check)
      output="$("$d/jobfiles_benchmark" 2>>"$log")" || { echo "$output" >>"$log"; return 0; }
      echo "$output" >>"$log"
      record "$round" "check us/held job" "$name" "$(echo "$output" | sed -n 's/.*, \([0-9.]*\) us a held job.*/\1/p')"
      record "$round" "jobfiles batch jobs/s" "$name" "$(echo "$output" | sed -n 's/^batch: .*: \([0-9.]*\) jobs\/s.*/\1/p')"
      record "$round" "jobfiles phase %" "$name" "$(echo "$output" | sed -n 's/^phase: .*, \([0-9.]*\) % of the batch.*/\1/p')"
      record "$round" "jobfiles 64 MiB copy ms" "$name" "$(echo "$output" | sed -n 's/^copy: .* in \([0-9.]*\) s:.*/\1/p' | awk '{ print $1 * 1000 }')"
      ;;
  esac
}

# The pages of the measure `page' and the archive that takes them, set up once for the whole series.
pages=""
archive=""
cleanup() {
  [ -n "$archive" ] && kill -TERM "$archive" 2>/dev/null && wait "$archive" 2>/dev/null || true
  [ -n "$pages" ] && rm -rf "$pages"
}
trap cleanup EXIT
case ",$measures," in
  *,page[,:]*)
    pages="$(mktemp -d)"
    mkdir -p "$pages/archive"
    for kind in colour grey; do
      "$here/job_steps.sh" --write-page "$pages/$kind.bmp" "$kind"
      printf 'Benchmark\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\nA4\n300 x 300\nColor\n%s\n' \
        "$pages/$kind.bmp" >"$pages/$kind.dxi"
    done
    for candidate in $(seq 45100 45300); do
      ss -Hltn "sport = :$candidate" 2>/dev/null | grep -q LISTEN || { port="$candidate"; break; }
    done
    storescp -aet ARCHIVE -od "$pages/archive" "$port" >"$pages/archive.log" 2>&1 &
    archive=$!
    for _ in $(seq 100); do ss -Hltn "sport = :$port" 2>/dev/null | grep -q LISTEN && break; sleep 0.05; done
    ;;
esac
# One run of the child: its wall time in seconds, the stored instance removed.
store_child() { # build_dir kind
  local mode=RGB start end
  [ "$2" = grey ] && mode=MONOCHROME8
  start="$EPOCHREALTIME"
  "$1/store_benchmark" --store "$pages/$2.dxi" "$port" "$mode" >/dev/null 2>>"$log" || return 1
  end="$EPOCHREALTIME"
  rm -f "$pages"/archive/*
  echo "$end - $start" | bc
}

echo "figures go to $out, the benchmarks' output to $log"
for round in $(seq "$rounds"); do
  echo "round $round of $rounds, $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$log"
  for measure in ${measures//,/ }; do
    # Every other round the other way round, so that neither the first place of a round nor the last favours a
    # build.
    order="$(builds_of "$measure")"
    [ $((round % 2)) -eq 0 ] && order="$(echo "$order" | tr ' ' '\n' | tac | tr '\n' ' ')"
    for name in $order; do
      run_measure "$round" "${measure%%:*}" "$name"
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$log"
summarize "$out"
