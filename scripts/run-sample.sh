#!/usr/bin/env bash
# Installs what is missing, builds the service into build/ and runs it on the sample job in run/:
# run/config/config.xml from sample/config, the spool directory under run/CommonProgramFiles, the sample job
# dropped into it, the service's private state in run/state, and a local DICOM archive (DCMTK's storescp) that
# receives the job's pages in run/archive, on the loopback port given with --port N, else on a free one that the
# system gives. Shows the log as it is written until Ctrl-C, or for N seconds with --seconds N, then stops the
# service and the archive and lists what the archive received.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

seconds=""
port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)
      seconds="${2:-}"; shift 2 || true
      [[ "$seconds" =~ ^[0-9]+$ ]] || { echo "run-sample: --seconds needs a whole number" >&2; exit 2; } ;;
    --port)
      port="${2:-}"; shift 2 || true
      [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] \
        || { echo "run-sample: --port needs a port number (1 to 65535)" >&2; exit 2; } ;;
    *) echo "usage: $0 [--seconds N] [--port N]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh"

# Only the service itself is built here (the test suite and the benchmarks are left to scripts/test.sh); the
# build's output goes to build/sample-build.log and its progress shows in a few lines.
"$root/scripts/build.sh" --as run-sample --log sample-build.log --target orvello "$root/build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo

run="$root/run"
common="$run/CommonProgramFiles"
spool="$common/Tarnel Inc/Orvello 2/Queue"
# The service's private state (the spool directory's lock, what a job keeps for itself) lies in run/state, on
# the spool directory's file system; it goes with the spool directory, which is made anew every run.
state="$run/state"
rm -rf "$spool"
rm -rf "$run/archive" "$state"
mkdir -p "$run/config" "$spool" "$run/archive"
mkdir -m 0700 "$state"

# The sample archive on the port asked for, else on a free loopback port that the system gives: bound to port 0
# and let go, it is free until another program takes it first, and then the archive tries another.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN; }
freePort() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'; }
chosen="$port"
if [ -n "$chosen" ] && listening "$chosen"; then
  echo "run-sample: port $chosen is in use; choose another with --port N, or leave --port out" >&2; exit 1
fi
archive=""
for _ in 1 2 3; do
  [ -n "$chosen" ] || port="$(freePort)"
  setsid storescp -aet ARCHIVE +xr -od "$run/archive" "$port" >"$run/archive.log" 2>&1 &
  archive=$!
  for _ in $(seq 100); do
    listening "$port" && break
    kill -0 "$archive" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$archive" 2>/dev/null && listening "$port" && break
  kill -TERM -- "-$archive" 2>/dev/null || true
  wait "$archive" 2>/dev/null || true
  archive=""
  [ -z "$chosen" ] || break
done
[ -n "$archive" ] || { echo "run-sample: the sample archive did not start on port $port:" >&2; cat "$run/archive.log" >&2; exit 1; }
sed "s/@ARCHIVE_PORT@/$port/" "$root/sample/config/config.xml" > "$run/config/config.xml"

# The sample job as a printer driver writes it: the page image first, the job file last (renamed into place
# once complete), naming its files by absolute path.
cp "$root/sample/job/page1.png" "$spool/sample-page1.png"
cat > "$spool/sample.dxi.part" <<JOB
Sample report.pdf
$(date +%m-%d-%Y)
$(date +%H-%M-%S)
orvello-printer
\\\\sample-client
printer
sample-user
A4
50 x 50
Grayscale
$spool/sample-page1.png
JOB
mv "$spool/sample.dxi.part" "$spool/sample.dxi"

# Qt wants a private runtime directory; a service started outside a login session has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
fi

# The service in a session of its own, so that Ctrl-C reaches only this script, which then stops it by its id.
cd "$run"
mkdir -p "$run/log"
started="$run/.started"
touch "$started"
CommonProgramFiles="$common" XDG_STATE_HOME="$state" setsid "$root/build/orvello" &
service=$!
tailer=""
stop() {
  [ -n "$tailer" ] && kill "$tailer" 2>/dev/null || true
  if kill -0 "$service" 2>/dev/null; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    echo "run-sample: orvello stopped."
  fi
  kill -TERM -- "-$archive" 2>/dev/null || true
  wait "$archive" 2>/dev/null || true
  echo "run-sample: the sample archive (storescp on port $port) received in $run/archive:"
  ls -l "$run/archive" | tail -n +2
  for file in "$run/archive"/*; do
    [ -f "$file" ] && dcmdump +P 0008,0080 +P 0010,0010 +P 0028,0010 +P 0028,0011 +P 0002,0010 "$file"
  done
  true
}
trap stop EXIT
trap 'exit 130' INT TERM

# Follow the log file that this run opened (the earlier ones are being moved to log/old).
for _ in $(seq 100); do
  log="$(find "$run/log" -maxdepth 1 -name '*.log' -newer "$started" 2>/dev/null | sort | tail -n 1)"
  [ -n "$log" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if [ -z "${log:-}" ]; then
  wait "$service" || code=$?
  echo "run-sample: orvello ended (exit code ${code:-0}) without a log." >&2
  exit 1
fi
tail -n +1 -F "$log" 2>/dev/null &
tailer=$!

elapsed=0
while kill -0 "$service" 2>/dev/null; do
  if [ -n "$seconds" ] && [ "$elapsed" -ge "$seconds" ]; then
    exit 0
  fi
  sleep 1
  elapsed=$((elapsed + 1))
done
code=0
wait "$service" || code=$?
sleep 0.5
echo "run-sample: orvello ended by itself with exit code $code; its log is $log" >&2
exit 1
