#!/bin/bash
# A sharded fit on a single-node Slurm started here, through the recipe of
# ?ostrabin-parallel as the page gives it (`make slurm-test`; not part of
# `make test`).  As root on Debian: installs slurm-wlm and munge, writes a
# slurm.conf for this machine into a temporary directory (named to every
# Slurm command by SLURM_CONF: nothing under /etc is written), starts
# munged (unless one runs), slurmctld and slurmd on localhost, runs
# tools/slurm/fit.R, checks that at least 8 jobs ran at once, and stops
# the daemons it started and removes what it wrote, however it ends.
#
# The configuration needs, besides the daemons' files:
#   - the node as `slurmd -C` reports it, with RealMemory: without it the
#     node offers 1 MB and every job that asks for memory (--mem) is refused;
#   - select/cons_tres with CR_Core_Memory, so that jobs share the node a
#     core each (the default select/linear gives every job the whole node,
#     one job at a time).
#
#   tools/slurm/run.sh [library]   (default: the clone's .lib)
# The fit's size: see tools/slurm/fit.R.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
lib=${1:-${OSTRABIN_LIB:-$repo/.lib}}
minRunning=8

[ "$(id -u)" = 0 ] || { echo "slurm-test: must run as root"; exit 1; }
[ -d "$lib/Ostrabin" ] || { echo "slurm-test: no Ostrabin in $lib (make install)"; exit 1; }
if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  apt-get update -qq && apt-get install -y -qq slurm-wlm munge >/dev/null ||
    { echo "slurm-test: could not install slurm-wlm and munge"; exit 1; }
fi
# Another Slurm on this machine is left alone.
if pgrep -x slurmctld >/dev/null || pgrep -x slurmd >/dev/null; then
  echo "slurm-test: a slurmctld or slurmd already runs here; not starting another"
  exit 1
fi

work=$(mktemp -d /tmp/ostrabin-slurm.XXXXXX)
chmod 755 "$work"
started=()          # pids of the daemons started here
madeRunDir=false
madeKey=false
sampler=

cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  $madeKey && rm -f /etc/munge/munge.key
  $madeRunDir && rm -rf /run/munge
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# munge: the key the package installed (or one made here), its own user.
if ! pgrep -x munged >/dev/null; then
  if [ ! -e /etc/munge/munge.key ]; then
    mungekey --create --keyfile=/etc/munge/munge.key && chown munge:munge /etc/munge/munge.key && madeKey=true
  fi
  if [ ! -d /run/munge ]; then
    mkdir -p /run/munge && chown munge:munge /run/munge && madeRunDir=true
  fi
  mkdir "$work/munge" && chown munge:munge "$work/munge"
  runuser -u munge -- /usr/sbin/munged --pid-file="$work/munge/munged.pid" ||
    { echo "slurm-test: munged did not start"; exit 1; }
  for _ in $(seq 50); do [ -s "$work/munge/munged.pid" ] && break; sleep 0.1; done
  started+=("$(cat "$work/munge/munged.pid")")
fi

node=$(hostname -s)
mkdir -p "$work/state" "$work/spool"
cat >"$work/slurm.conf" <<EOF
ClusterName=ostrabin
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.txt
ReturnToService=2
$(slurmd -C | head -n 1) NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=main Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
echo "slurm.conf: $(grep '^NodeName' "$SLURM_CONF")"

# Starts daemon $1, whose pid file is $2, and records its pid (none of
# its name ran before, so one running without a pid file is this one).
startDaemon() {
  "$1" || return 1
  for _ in $(seq 50); do [ -s "$2" ] && break; sleep 0.1; done
  if [ -s "$2" ]; then started+=("$(cat "$2")"); return 0; fi
  pid=$(pgrep -x -n "$1") && started+=("$pid")
  return 1
}
startDaemon slurmctld "$work/slurmctld.pid" ||
  { echo "slurm-test: slurmctld did not start"; tail "$work/slurmctld.log"; exit 1; }
startDaemon slurmd "$work/slurmd.pid" ||
  { echo "slurm-test: slurmd did not start"; tail "$work/slurmd.log"; exit 1; }
for _ in $(seq 60); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 0.5
done
sinfo -h -o %t | grep -q idle ||
  { echo "slurm-test: the node is not idle"; sinfo; tail "$work/slurmctld.log"; exit 1; }

# How many jobs run at once, four times a second.
(while :; do squeue -h -t R -o %i 2>/dev/null | wc -l; sleep 0.25; done) >"$work/running.txt" &
sampler=$!

# The fit runs as a user's session would, but with no USER set (as under
# cron, CI or a container), in a directory of its own.
(cd "$work" && env -u USER R_LIBS="$lib" Rscript --vanilla "$repo/tools/slurm/fit.R" \
   "$repo/man/ostrabin-parallel.Rd") 2>&1 | tee "$work/fit.txt"
kill "$sampler" 2>/dev/null
sampler=

most=$(sort -n "$work/running.txt" | tail -n 1)
echo "Slurm jobs completed: $(grep -c 'JobState=COMPLETED' "$work/jobcomp.txt" 2>/dev/null)," \
  "refused: $(grep -c 'JobState=FAILED' "$work/jobcomp.txt" 2>/dev/null);" \
  "most running at once: ${most:-0} (of $(nproc) cores)"
# The jobs' wait in the queue and their run time, from Slurm's record of
# completed jobs (whole seconds).
Rscript --vanilla -e '
  x <- readLines(commandArgs(TRUE)[1L])
  x <- x[grepl("JobState=COMPLETED", x)]
  field <- function(f) as.POSIXct(sub(paste0(".*", f, "=(\\S+).*"), "\\1", x),
                                  format = "%Y-%m-%dT%H:%M:%S", tz = "UTC")
  wait <- as.numeric(field("StartTime") - field("SubmitTime"), units = "secs")
  run <- as.numeric(field("EndTime") - field("StartTime"), units = "secs")
  cat(sprintf("jobs waited %.1f s in the queue (median; %.0f s at most) and ran %.1f s (median)\n",
              stats::median(wait), max(wait), stats::median(run)))' "$work/jobcomp.txt"
passed=0
failed=0
check() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
check grep -q "identical to the sequential plan's fit: TRUE" "$work/fit.txt"
check grep -q "the refusal's reason reaches the caller: TRUE" "$work/fit.txt"
check [ "${most:-0}" -ge "$minRunning" ]
if [ $failed -ne 0 ]; then
  echo "--- slurmctld.log (last lines)"; tail -n 20 "$work/slurmctld.log"
fi
echo "slurm-test: $passed passed, $failed failed"
[ $failed -eq 0 ]
