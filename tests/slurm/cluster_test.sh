#!/usr/bin/env bash
# A sweep through a real Slurm cluster of one node, started here on the
# loopback and stopped again: `bqsim sweep --slurm` submits the job array,
# `--collect` merges its slices, and the table must equal, byte for byte,
# that of the same sweep made locally.
#
# Everything the cluster writes stays in one temporary folder: munged's key,
# socket, PID, log and seed files, slurm.conf (SLURM_CONF), the state, spool,
# PID and log files of slurmctld and slurmd. Ports are picked free at run
# time, on 127.0.0.1. Every daemon is stopped by its PID on every way out.
#
# Usage: cluster_test.sh BQSIM SOURCE_DIR. Exit 77 (skipped) when not root
# or when munge or Slurm is not installed.
set -euo pipefail

bqsim=$1
source_dir=$2
limit=180  # seconds the array may take

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the Slurm test runs its own munged, slurmctld and slurmd as root"
  exit 77
fi
for tool in munged slurmctld slurmd sbatch scontrol python3; do
  if [ -z "$(command -v "$tool")" ]; then
    echo "skipped: $tool is missing: install slurm-wlm and munge (make deps does)"
    exit 77
  fi
done

bqsim=$(realpath "$bqsim")
sweep=$(realpath "$source_dir/tests/sweep/small.toml")
started=$SECONDS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/bq-slurm.XXXXXX")
pids=()
passed=0
# What the polling and stopping say on the way, kept out of the output.
noise=$tmp/log/noise.log
mkdir -p "$tmp"/{state,spool,log}

stop_daemons() {
  local pid
  # The node first, then the controller, then munge, each by its PID.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>>"$noise" || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>>"$noise" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>>"$noise" || true
    wait "$pid" 2>>"$noise" || true
  done
  pids=()
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_daemons
  if [ "$passed" -ne 1 ]; then
    echo "--- the cluster's logs ($tmp/log) ---"
    for log in "$tmp"/log/*; do
      [ -f "$log" ] && { echo "== $log"; tail -n 30 "$log"; }
    done
    [ "$status" -eq 0 ] && status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# munged checks that every folder on the way to its socket lets all in.
chmod 711 "$tmp"

# munge, with a key of its own and every file of its own in $tmp.
if [ -n "$(command -v mungekey)" ]; then
  mungekey --create --keyfile="$tmp/munge.key"
else
  head -c 1024 /dev/urandom >"$tmp/munge.key"
fi
chmod 600 "$tmp/munge.key"
munged --foreground --socket="$tmp/munge.sock" --key-file="$tmp/munge.key" \
  --pid-file="$tmp/munged.pid" --log-file="$tmp/log/munged.log" \
  --seed-file="$tmp/munged.seed" 2>>"$tmp/log/munged.err" &
pids+=($!)
wait_for 20 test -S "$tmp/munge.sock" || fail "munged did not start"

# Two ports free now on the loopback, for slurmctld and slurmd.
read -r ctld_port node_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

host=$(hostname -s)
# The node as slurmd sees it (CPUs, sockets, memory), so that it is not
# drained for having less than its configuration says.
node=$(slurmd -C | grep '^NodeName=' | head -n 1)
[ -n "$node" ] || fail "slurmd -C named no node"
cat >"$tmp/slurm.conf" <<EOF
ClusterName=bqtest
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge.sock
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
$node NodeAddr=127.0.0.1 NodeHostname=$host State=UNKNOWN
PartitionName=bqtest Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
: >"$tmp/plugstack.conf"
export SLURM_CONF=$tmp/slurm.conf

slurmctld -D -i 2>>"$tmp/log/slurmctld.err" &
pids+=($!)
slurmd -D 2>>"$tmp/log/slurmd.err" &
pids+=($!)
node_idle() { scontrol -o show node "$host" 2>>"$noise" | grep -q 'State=IDLE'; }
wait_for 60 node_idle || fail "the node did not come up idle"
# Both daemons listen on the loopback alone.
for port in "$ctld_port" "$node_port"; do
  hex=$(printf '%04X' "$port")
  heard=$(cat /proc/net/tcp /proc/net/tcp6 | awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $2 }')
  [ -n "$heard" ] || fail "nothing listens on port $port"
  if grep -qv '^0100007F:' <<<"$heard"; then fail "port $port is open beyond the loopback: $heard"; fi
done
echo "cluster up on 127.0.0.1:$ctld_port (slurmctld) and :$node_port (slurmd) in $((SECONDS - started)) s"

# The same sweep made here, in one go.
mkdir -p "$tmp/local"
"$bqsim" sweep "$sweep" --jobs 2 --output "$tmp/local/r.csv" || fail "the local sweep failed"

# Through Slurm, into a folder whose name a shell or Slurm would read as
# more than a name.
out_dir="$tmp/through slurm 'q' \$(touch pwned) %j"
mkdir -p "$out_dir"
out="$out_dir/r.csv"
submitted=$(cd "$tmp" && "$bqsim" sweep "$sweep" --slurm --tasks 4 --jobs 2 --partition bqtest \
  --output "$out")
echo "$submitted"
job=$(sed -n 's/^bqsim sweep: submitted job array \([0-9][0-9]*\):.*/\1/p' <<<"$submitted")
[ -n "$job" ] || fail "no job id in what --slurm printed"

array_done() {
  local states
  states=$(scontrol -o show job "$job" 2>>"$noise" | grep -o 'JobState=[A-Z_]*' || true)
  [ -n "$states" ] && ! grep -qE 'PENDING|RUNNING|CONFIGURING|COMPLETING|SUSPENDED' <<<"$states"
}
wait_for "$limit" array_done || fail "job array $job did not finish within $limit s"
states=$(scontrol -o show job "$job" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
echo "job array $job: $states"
[ "$(scontrol -o show job "$job" | grep -c 'JobState=COMPLETED')" -eq 4 ] ||
  fail "not every task of job array $job completed: $(cat "$out.d"/slurm-*.out)"
for task in 0 1 2 3; do
  [ -f "$out.d/slurm-${job}_$task.out" ] || fail "Slurm's log of task $task is not in $out.d"
done

"$bqsim" sweep "$sweep" --output "$out" --collect || fail "--collect refused the slices"
cmp "$tmp/local/r.csv" "$out" || fail "the collected table differs from the local one"
if find "$tmp" -name pwned | grep -q .; then fail "a path was run as a command"; fi

passed=1
echo "ok: the job array's table equals the local sweep's ($(wc -l <"$out") lines) in $((SECONDS - started)) s"
