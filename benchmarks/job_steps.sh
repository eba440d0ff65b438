#!/usr/bin/env bash
# Where the time of one large job goes: one job of one 4730 x 4730 page (a BMP; 64 MiB of pixels in colour, 21 MiB
# in grey) stored to a local storescp by a whole service at the most detailed verbosity, and its steps read from
# the log's time stamps. Where perf can sample the service (PERF=1 in the environment), the digest of the
# instance is told apart from the filling of its pixels by the span of the samples in the hashing.
#
#     benchmarks/job_steps.sh ORVELLO_BINARY [colour|grey [runs]]     (default: colour, 1 run)
#     benchmarks/job_steps.sh --write-page FILE colour|grey               (writes the page alone)
#
# Prints one line a run, in milliseconds: the job's copy of its page (from the job file parsed to the workflow
# started), the association, the page read and the instance filled and digested (the digest alone in brackets
# with PERF=1), the C-STORE (request sent and response received), the release, the end of the action (its
# dataset freed) and of the workflow, the removal of the job's files and of its copy, and the whole job from the
# job file found to its end.
set -euo pipefail

# The page: a 24-bit BMP in colour, an 8-bit one with a grey palette in grey (as Qt writes them).
write_page() { # file kind
  python3 - "$1" "$2" <<'PY'
import struct, sys
side = 4730
grey = sys.argv[2] == 'grey'
bits = 8 if grey else 24
row = (side * bits // 8 + 3) // 4 * 4
palette = b''.join(bytes([v, v, v, 0]) for v in range(256)) if grey else b''
offset = 54 + len(palette)
with open(sys.argv[1], 'wb') as f:
    f.write(b'BM' + struct.pack('<IHHI', offset + row * side, 0, 0, offset))
    f.write(struct.pack('<iiiHHIIiiII', 40, side, side, 1, bits, 0, row * side, 11811, 11811, 256 if grey else 0, 0))
    f.write(palette)
    pattern = bytes(range(256)) * (side * 3 // 256 + 2)
    for y in range(side):
        f.write(pattern[y % 256:y % 256 + side * bits // 8].ljust(row, b'\0'))
PY
}
if [ "${1:-}" = --write-page ]; then
  write_page "$2" "$3"
  exit 0
fi

binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
kind="${2:-colour}"
runs="${3:-1}"

work="$(mktemp -d)"
cleanup() {
  [ -n "${profiler:-}" ] && kill -INT "$profiler" 2>/dev/null && wait "$profiler" 2>/dev/null || true
  [ -n "${service:-}" ] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
  [ -n "${archive:-}" ] && kill -TERM "$archive" 2>/dev/null && wait "$archive" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN; }
free_port() {
  for candidate in $(seq "$1" "$(($1 + 200))"); do
    listening "$candidate" || { echo "$candidate"; return; }
  done
}

write_page "$work/page.bmp" "$kind"

port="$(free_port 44100)"
mkdir -p "$work/archive"
storescp -aet ARCHIVE -od "$work/archive" "$port" >"$work/archive.log" 2>&1 &
archive=$!
for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done

mode=RGB
[ "$kind" = grey ] && mode=MONOCHROME8
common="$work/common"
spool="$common/Tarnel Inc/Orvello 2/Queue"
mkdir -p "$spool" "$work/config" "$work/state" "$work/runtime"
chmod 0700 "$work/state" "$work/runtime"
cat >"$work/config/config.xml" <<XML
<OrvelloConfig>
  <General><CheckingInterval>1</CheckingInterval><Verbosity>-1</Verbosity></General>
  <ActionsList>
    <Store name="Archive"><Colormode mode="$mode"/>
      <ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>$port</Port>
        <AssociationTimeout>10</AssociationTimeout></ConnectionParameters></Store>
  </ActionsList>
  <Workflow><Perform action="Archive"/></Workflow>
</OrvelloConfig>
XML

cd "$work"
CommonProgramFiles="$common" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
  "$binary" >"$work/service.out" 2>&1 &
service=$!
sleep 1

for run in $(seq "$runs"); do
  if [ -n "${PERF:-}" ]; then
    perf record -q -F 5000 -p "$service" -o "$work/perf.data" >"$work/perf.out" 2>&1 &
    profiler=$!
    sleep 0.5
  fi
  cp "$work/page.bmp" "$spool/big$run-1.bmp"
  printf '%s\n%s\n%s\nprinter\nhost\nuser\nclient\nA4\n300 x 300\nColor\n%s\n' \
    "big$run.pdf" "$(date +%m-%d-%Y)" "$(date +%H-%M-%S)" "$spool/big$run-1.bmp" >"$spool/big$run.part"
  mv "$spool/big$run.part" "$spool/big$run.dxi"
  for _ in $(seq 1200); do
    [ -e "$spool/big$run.dxi" ] || break
    kill -0 "$service" 2>/dev/null || { echo "the service ended" >&2; cat "$work/service.out" >&2; exit 1; }
    sleep 0.1
  done
  sleep 0.3
  digest=""
  if [ -n "${PERF:-}" ]; then
    kill -INT "$profiler"
    wait "$profiler" 2>/dev/null || true
    profiler=""
    # The span of the samples in the hashing (SHA-256 in OpenSSL's libcrypto, which the service uses for nothing
    # else on this path).
    digest="$(perf script -i "$work/perf.data" -F time,ip,dso 2>/dev/null \
      | awk '/libcrypto/ { t = $1 + 0; if (first == "") first = t; last = t }
             END { if (first != "") printf "%.0f", (last - first) * 1000 }')"
  fi
  # The job's lines, from its job file found to its end.
  cat log/*.log | awk -v job="big$run.dxi" 'index($0, "New job file found") && index($0, job) { on = 1 } on { print }
    on && index($0, "Job processing finished.") { exit }' >"$work/steps.log"
  awk -v digest="$digest" -v run="$run" '
    function ms(line,   t) { split(substr(line, 12, 12), t, ":"); return (t[1] * 3600 + t[2] * 60 + t[3]) * 1000 }
    /New job file found/ { found = ms($0) }
    /Parsing job file finished/ { parsed = ms($0) }
    /Executing workflow list\./ && !started { started = ms($0) }
    /Store SCP succesfully connected/ { connected = ms($0) }
    /Storing image file/ { page = ms($0) }
    /C-STORE\./ { cstore = ms($0) }
    /Response status/ { response = ms($0) }
    /: +Stored\./ { stored = ms($0) }
    /Deleting files\./ { deleting = ms($0) }
    /Job processing finished\./ { done = ms($0) }
    END {
      printf "run %d: copy %d, association %d, page read, filled and digested %d%s, C-STORE %d, release %d, " \
        "action ended %d, removal %d; whole job %d ms\n",
        run, started - parsed, connected - started, cstore - page, digest == "" ? "" : " (digest " digest ")",
        response - cstore, stored - response, deleting - stored, done - deleting, done - found
    }' "$work/steps.log"
done
