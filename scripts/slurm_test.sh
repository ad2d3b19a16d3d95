#!/usr/bin/env bash
# A real Slurm job array on this machine: munged, slurmctld and slurmd with a
# configuration of their own, everything under a temporary directory,
# talking over loopback, stopped by process id at the end. (Slurm 22.05's
# daemons listen on every address, on free ports chosen here, and take only
# messages signed with this run's own munge key.) An array of 4 tasks seeds a
# region with `wexfill --part auto` (the README's Slurm recipe) from a local
# upstream into 4 part caches; wexfill-merge joins them, and the result must
# hold the same files, byte for byte, and the same rows (fetched_at and
# last_accessed_at aside) as one run over the whole region. Installs
# slurmctld, slurmd, slurm-client and munge when they are missing. As root.
#   scripts/slurm_test.sh [BUILD_DIR]     # default build/, with wexfill and wexfill-merge built
#   KEEP=1 scripts/slurm_test.sh          # keep the temporary directory
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
for program in wexfill wexfill-merge; do
  [ -x "$build/$program" ] || { echo "slurm_test: $build/$program is not built" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "slurm_test: must run as root (slurmd starts the jobs as root here)" >&2
  exit 1
fi

packages=(slurmctld slurmd slurm-client munge python3 sqlite3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "slurm_test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

tmp=$(mktemp -d /tmp/wexfill-slurm.XXXXXX)
# munged wants every directory above its socket open to all for search.
chmod 711 "$tmp"

# Stops what this script started, by the process ids it recorded.
stop() {
  local pid
  for name in slurmd slurmctld munged upstream; do
    pid=$(cat "$tmp/$name.pid" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
cleanup() {
  local status=$?
  stop
  if [ "$status" -ne 0 ]; then
    for log in slurmctld.log slurmd.log munged.log upstream.log; do
      [ -s "$tmp/$log" ] && { echo "== $log"; tail -n 30 "$tmp/$log"; }
    done
    for out in "$tmp"/job/*.out; do [ -f "$out" ] && { echo "== $out"; cat "$out"; }; done
  fi
  if [ -n "${KEEP:-}" ]; then echo "slurm_test: kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # what, seconds, command...
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  while [ "$SECONDS" -lt "$deadline" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "slurm_test: $what did not come up in time" >&2
  return 1
}

# The upstream: a tile for any z/x/y, its bytes a function of the path.
cat > "$tmp/upstream.py" <<'PY'
import http.server, sys
class Tiles(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"\x89PNG\r\n\x1a\n" + (self.path + "\n").encode() * 64
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tiles)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$tmp/upstream.py" "$tmp/upstream.port" >"$tmp/upstream.log" 2>&1 &
echo $! > "$tmp/upstream.pid"
wait_for "the upstream" 10 test -s "$tmp/upstream.port"
upstream_port=$(cat "$tmp/upstream.port")

# A key of its own: munged running as root refuses the package's key, which
# belongs to the munge user.
mkdir -m 700 "$tmp/munge"
mkdir -m 755 "$tmp/socket"
(umask 077 && head -c 1024 /dev/urandom > "$tmp/munge/munge.key")
munged --key-file="$tmp/munge/munge.key" --socket="$tmp/socket/munge.socket" --pid-file="$tmp/munged.pid" --log-file="$tmp/munged.log" \
  --seed-file="$tmp/munge/seed"
wait_for "munged" 10 test -S "$tmp/socket/munge.socket"

host=$(hostname -s)
memory=$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/job"
cat > "$tmp/slurm.conf" <<CONF
ClusterName=wexfilltest
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$tmp/socket/munge.socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=wexfill Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4
CONF
export SLURM_CONF=$tmp/slurm.conf
slurmctld -f "$SLURM_CONF"
wait_for "slurmctld" 30 timeout 5 scontrol ping
slurmd -f "$SLURM_CONF"
wait_for "the node" 30 sh -c 'timeout 5 sinfo -h -o %T | grep -qx idle'

# The region: zoom 0 to 9 over 20 degrees, about 1,100 tiles.
cat > "$tmp/job/config.toml" <<TOML
bind_addr = "127.0.0.1:0"
cache_dir = "cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "wexfill-slurm-test/1"
eviction_interval_secs = 3600

[layers.osm]
upstream_url = "http://127.0.0.1:$upstream_port/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 9
min_lat = -10.0
max_lat = 10.0
min_lon = -10.0
max_lon = 10.0
parallelism = 4
delay_ms = 0
TOML

# The README's Slurm recipe, with 4 tasks instead of 8.
cat > "$tmp/job/seed.sh" <<'JOB'
#!/bin/sh
#SBATCH --array=0-3
# Each task seeds its part into a cache of its own.
mkdir -p "parts/$SLURM_ARRAY_TASK_ID" && cd "parts/$SLURM_ARRAY_TASK_ID" &&
  exec wexfill -c ../../config.toml -l osm --part auto
JOB

cd "$tmp/job"
export PATH="$build:$PATH"
timeout 300 sbatch --wait --chdir="$tmp/job" -o "$tmp/job/%a.out" seed.sh

# An array that leaves indices out is refused by every task.
cat > list.sh <<'JOB'
#!/bin/sh
env | grep '^SLURM_ARRAY_TASK_' | sort
exec wexfill -c config.toml -l osm --part auto --dry-run
JOB
if timeout 300 sbatch --wait --array=0,2,5 --chdir="$tmp/job" -o "$tmp/job/list-%a.out" list.sh; then
  echo "slurm_test: the array 0,2,5 was accepted" >&2
  exit 1
fi
for k in 0 2 5; do
  grep -q "^wexfill: --part auto: the Slurm array is not one contiguous range (3 tasks, indices 0 to 5)" "list-$k.out" ||
    { echo "slurm_test: task $k of the array 0,2,5 was not refused as it should be" >&2; cat "list-$k.out" >&2; exit 1; }
done

tiles=$(wexfill -c config.toml -l osm --dry-run | sed -n 's/^Tiles   : //p')
for k in 0 1 2 3; do
  grep -qx "Part    : $k/4 of the region's $tiles tiles (from Slurm: SLURM_ARRAY_TASK_ID $k, SLURM_ARRAY_TASK_MIN 0 to SLURM_ARRAY_TASK_MAX 3)" "$k.out" ||
    { echo "slurm_test: task $k planned another part" >&2; cat "$k.out" >&2; exit 1; }
  grep -q "^Seed complete: [0-9]* downloaded, 0 skipped, 0 failed$" "$k.out" ||
    { echo "slurm_test: task $k did not complete" >&2; cat "$k.out" >&2; exit 1; }
  # The same part as --part K/N with the same numbers.
  cmp <(cd "parts/$k" && SLURM_ARRAY_TASK_ID=$k SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=3 SLURM_ARRAY_TASK_COUNT=4 \
          SLURM_ARRAY_TASK_STEP=1 wexfill -c ../../config.toml -l osm --list --part auto 2>/dev/null) \
      <(wexfill -c config.toml -l osm --list --part "$k/4" 2>/dev/null)
done

# The README's merge: one step, then once more, which must change nothing.
wexfill-merge --into "$tmp/merged/osm" parts/*/cache/osm > merge.out
cat merge.out
grep -qx "Merge complete: $tiles placed, 0 already there, 0 kept newer, 0 failed" merge.out
wexfill-merge --into "$tmp/merged/osm" parts/*/cache/osm > again.out
grep -qx "Merge complete: 0 placed, $tiles already there, 0 kept newer, 0 failed" again.out

# One run over the whole region, for comparison.
mkdir -p "$tmp/single" && (cd "$tmp/single" && wexfill -c "$tmp/job/config.toml" -l osm > seed.out)
diff -r --exclude='meta.db*' --exclude='wexfill.lock' "$tmp/merged/osm" "$tmp/single/cache/osm"
rows() { sqlite3 "$1" "SELECT z, x, y, file_size FROM tiles ORDER BY z, x, y"; }
diff <(rows "$tmp/merged/osm/meta.db") <(rows "$tmp/single/cache/osm/meta.db")
[ "$(rows "$tmp/merged/osm/meta.db" | wc -l)" -eq "$tiles" ]
echo "slurm_test: 4 array tasks, $tiles tiles merged; files and rows equal to a single run"
