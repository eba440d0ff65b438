#!/usr/bin/env bash
# A batch of one-page jobs through the whole service: N jobs (a small grey PNG each) dropped into a fresh spool
# directory, the service started on them with a workflow of one `Store` to a local storescp, and the time until
# the last job file is gone. Optionally M held jobs (their archive down) wait in the spool directory as well, and
# the service's CPU time while it idles with them is measured over a few seconds (HELD_SECONDS, 5 by default).
#
#     benchmarks/service_batch.sh ORVELLO_BINARY [jobs [held]]     (default: 1000 jobs, 0 held)
#
# Prints "jobs/s" of the batch and, with held jobs, the CPU milliseconds per second of the idle service. Two
# builds are compared by running the script for each, alternating, on the same machine.
set -euo pipefail
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
jobs="${2:-1000}"
held="${3:-0}"
window="${HELD_SECONDS:-5}"   # the seconds over which the idle service's CPU time is measured

work="$(mktemp -d)"
cleanup() {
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
port="$(free_port 42100)"
mkdir -p "$work/archive"
storescp -aet ARCHIVE -od "$work/archive" "$port" >"$work/archive.log" 2>&1 &
archive=$!
for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done

common="$work/common"
spool="$common/Tarnel Inc/Orvello 2/Queue"
mkdir -p "$spool" "$work/config" "$work/state" "$work/runtime"
chmod 0700 "$work/state" "$work/runtime"
cat >"$work/config/config.xml" <<XML
<OrvelloConfig>
  <General><CheckingInterval>1</CheckingInterval><Verbosity>1</Verbosity></General>
  <ActionsList>
    <Store name="Archive"><Colormode mode="MONOCHROME8"/>
      <ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>$port</Port>
        <AssociationTimeout>10</AssociationTimeout></ConnectionParameters></Store>
    <Store name="Down"><Colormode mode="MONOCHROME8"/>
      <ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>$(free_port 43100)</Port>
        <AssociationTimeout>1</AssociationTimeout></ConnectionParameters></Store>
  </ActionsList>
  <Workflow>
    <If field="CLIENT_HOST_NAME" value="held"><Statements><Perform action="Down"/></Statements>
      <Else><Perform action="Archive"/></Else></If>
  </Workflow>
</OrvelloConfig>
XML

# One page for every job: a small grey PNG, written once and copied.
printf 'P5\n64 64\n255\n' >"$work/page.pgm"
head -c 4096 /dev/zero | tr '\0' '\200' >>"$work/page.pgm"
python3 - "$work/page.pgm" "$work/page.png" <<'PY' 2>/dev/null || convert "$work/page.pgm" "$work/page.png" 2>/dev/null || cp "$work/page.pgm" "$work/page.png"
import sys, zlib, struct
w = h = 64
raw = b''.join(b'\x00' + b'\x80' * w for _ in range(h))
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open(sys.argv[2], 'wb').write(png)
PY

# The jobs, written in one process (a loop of shell commands takes longer than the batch on a loaded machine):
# each page first, then its job file under a temporary name, renamed.
write_jobs() { # count prefix host
  python3 - "$spool" "$work/page.png" "$@" <<'PY'
import os, sys, time
spool, page, count, prefix, host = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
data = open(page, 'rb').read()
date, clock = time.strftime('%m-%d-%Y'), time.strftime('%H-%M-%S')
for i in range(1, count + 1):
    name = os.path.join(spool, f'{prefix}{i}')
    with open(name + '-1.png', 'wb') as f:
        f.write(data)
    with open(name + '.part', 'w') as f:
        f.write(f'{prefix}{i}.pdf\n{date}\n{clock}\nprinter\n{host}\nuser\nclient\nA4\n300 x 300\nGrayscale\n{name}-1.png\n')
    os.rename(name + '.part', name + '.dxi')
PY
}
if [ "$held" -eq 0 ]; then
  write_jobs "$jobs" job client
else
  write_jobs "$held" held held
fi

cd "$work"
CommonProgramFiles="$common" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
  "$binary" >"$work/service.out" 2>&1 &
service=$!
# The service's CPU time in milliseconds: the sum over its threads of the scheduler's nanoseconds where the kernel
# keeps them, else user and system time in clock ticks.
cpu_ms() {
  if [ -r "/proc/$service/schedstat" ]; then
    cat /proc/"$service"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.3f\n", ns / 1e6 }'
  else
    awk '{ print ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"' }' "/proc/$service/stat"
  fi
}
count() { cat log/*.log 2>/dev/null | grep -c "$1" || true; }

if [ "$held" -gt 0 ]; then
  # Every held job taken and held once, then the idle service measured over HELD_SECONDS.
  for _ in $(seq 1200); do
    [ "$(count 'Processing job defined')" -ge "$held" ] && break
    sleep 0.5
  done
  sleep 2
  before="$(cpu_ms)"
  sleep "$window"
  after="$(cpu_ms)"
  echo "idle with $held held jobs: $(echo "scale=2; ($after - $before) / $window" | bc) ms of CPU a second"
  if [ -n "${PROFILE:-}" ]; then
    timeout -s INT 3 $PROFILE -p "$service" >"$work/profile.txt" 2>&1 || true
    head -n 40 "$work/profile.txt"
  fi
  exit 0
fi

# The batch, from the first job found to the last line the service wrote once every job file is gone, by the
# log's own time stamps.
if [ -n "${PROFILE:-}" ]; then
  $PROFILE -p "$service" >"$work/profile.txt" 2>&1 &
  profiler=$!
fi
while [ -n "$(find "$spool" -maxdepth 1 -name '*.dxi' -print -quit)" ]; do
  kill -0 "$service" 2>/dev/null || { echo "the service ended" >&2; cat "$work/service.out" >&2; exit 1; }
  sleep 0.1
done
sleep 0.5
if [ -n "${PROFILE:-}" ]; then
  kill -INT "$profiler" 2>/dev/null || true
  wait "$profiler" 2>/dev/null || true
  head -n 45 "$work/profile.txt"
fi
stamp() { date -d "$(echo "$1" | cut -c1-23 | sed 's/\./-/; s/\./-/')" +%s.%N; }
first="$(grep -h -m 1 'New job file found' log/*.log)"
last="$(cat log/*.log | grep '^[0-9]' | tail -n 1)"
seconds="$(echo "$(stamp "$last") - $(stamp "$first")" | bc)"
stored="$(ls "$work/archive" | wc -l)"
echo "batch: $jobs one-page jobs ($stored stored) through Store in $seconds s: $(echo "$jobs / $seconds" | bc) jobs/s"
