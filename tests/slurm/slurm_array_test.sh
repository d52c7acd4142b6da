#!/usr/bin/env bash
# Runs examples/slurm/convert-archive.sbatch on a real single-node Slurm
# cluster, started here from nothing, and requeues one array task while it is
# converting.
#
#   tests/slurm/slurm_array_test.sh DORVEX_BINARY
#
# Needs root and Debian's slurm-wlm, munge and python3; no daemon of theirs
# needs to be running. Everything lives in one temporary folder: a private
# munged with its own key and socket, slurmctld and slurmd on ports of their
# own, their state, spool and logs. It is all stopped and removed on exit.
#
# The archive holds 12 scans: one with a space in its name, some with .hdr and
# .img files, one with both a .HDR and a .hdr file (one scan, converted once).
# The array converts it in 3 tasks through a slowed-down converter: a wrapper
# that takes the task's share as a NUL-separated list on its standard input
# (and refuses scans on its command line) and calls the real binary's batch
# form once per scan, each time on a growing part of the share and after a
# pause. Task 1 is requeued once it has converted its first scan. Then every
# NAME.mrc must be there, byte for byte equal to what the single-scan form
# writes for that scan; no temporary file may be left; the files that were
# complete before the requeue must not have been written again; the requeued
# task's log holds both of its runs. Then two outputs are deleted and the
# archive submitted again, in 5 tasks numbered from 1: those two, and only
# those, must be converted again. Then the archive is converted afresh by a
# stepped, throttled array with more tasks than scans (0-29:2%4: 15 tasks),
# each scan exactly once and the tasks left without a share ending cleanly;
# and an array given as a list (1,5,7) is refused by each of its tasks before
# anything is converted.
set -euo pipefail
# The array script's settings come from the environment: only this test's.
unset DORVEX DORVEX_ARCHIVE DORVEX_OUTDIR DORVEX_OPTIONS

if (($# != 1)); then
    echo "usage: $0 DORVEX_BINARY" >&2
    exit 2
fi
dorvex=$(realpath -- "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
array_script=$source_dir/examples/slurm/convert-archive.sbatch

passes=0
failures=0
pass() {
    echo "PASS: $*"
    passes=$((passes + 1))
}
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[[ -x $dorvex ]] || { echo "FAIL: $1 is not an executable"; exit 1; }
((EUID == 0)) || { echo "FAIL: must run as root (slurmd starts jobs as any user)"; exit 1; }
for command in munged slurmctld slurmd sbatch squeue scontrol scancel sinfo python3; do
    command -v "$command" >/dev/null ||
        { echo "FAIL: $command not found (apt-get install slurm-wlm munge python3)"; exit 1; }
done

# slurmd will not start without the cgroup file system (a chroot, or a
# container that does not mount it): say so rather than wait for the node.
mountpoint -q /sys/fs/cgroup || {
    echo "FAIL: /sys/fs/cgroup is not mounted: slurmd cannot start without the cgroup file system"
    echo "      (mount it first, e.g. mount -t cgroup2 none /sys/fs/cgroup)"
    exit 1
}

# Ports of this test's own, unlikely to be taken, below the ephemeral range.
ctld_port=26817
slurmd_port=26818

tmp=$(mktemp -d /tmp/dorvex-slurm-test.XXXXXX)
chmod 755 "$tmp"
mkdir "$tmp"/{log,state,spool,work}
daemons=()
submitted=()
# The slurmstepd processes of this cluster's jobs: slurmd starts them, with
# this test's SLURM_CONF in their environment, and they outlive it.
own_stepds() {
    local proc
    for proc in /proc/[0-9]*; do
        [[ $(cat "$proc/comm" 2>/dev/null) == slurmstepd ]] || continue
        tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "SLURM_CONF=$tmp/slurm.conf" &&
            echo "${proc#/proc/}"
    done
}
stop_everything() {
    set +e
    local job pid i
    for job in "${submitted[@]}"; do
        scancel "$job" </dev/null 2>/dev/null
    done
    # A job step reports its end to slurmd and slurmctld: let it, or it
    # would go on retrying once they are gone.
    for _ in {1..30}; do
        [[ -z $(own_stepds) ]] && break
        sleep 0.5
    done
    # In reverse order of start: slurmd, slurmctld, munged.
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        kill "$pid" 2>/dev/null
        for _ in {1..40}; do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for pid in $(own_stepds); do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap stop_everything EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
    local log
    for log in "$tmp"/log/* "$tmp"/work/*.out; do
        [[ -f $log ]] || continue
        echo "--- last lines of ${log##*/}"
        tail -n 25 "$log"
    done
    echo "--- squeue"
    squeue </dev/null
}

# Polls `condition` every half second; fails the test with the daemons' logs
# if it does not hold within `seconds`.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        if ((SECONDS >= deadline)); then
            echo "FAIL: $what: not within $seconds s"
            show_logs
            exit 1
        fi
        sleep 0.5
    done
}

### The cluster

# munged refuses a key readable by others and a socket folder writable by them.
mkdir -m 711 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
munged -F --force --socket="$tmp/munge/munge.socket" --key-file="$tmp/munge/munge.key" \
    --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
    </dev/null >"$tmp/log/munged.log" 2>&1 &
daemons+=($!)
wait_until 10 "munged socket" test -S "$tmp/munge/munge.socket"

# The node line as slurmd sees this machine: its host name, CPUs and memory.
node_line=$(slurmd -C </dev/null | head -n 1)
host=${node_line#NodeName=}
host=${host%% *}
# No log files: run with -D, the daemons log to their standard error, and
# that goes to log/ here, with any error from before a log file could open.
# A short credential lifetime and a scheduler pass every 2 s: a requeued task
# starts again within seconds, not minutes.
cat >"$tmp/slurm.conf" <<EOF
ClusterName=dorvextest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket,cred_expire=10
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=2,bf_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
# Jobs are not requeued unless they ask to be, as the array script does.
JobRequeue=0
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$tmp/slurm.conf

slurmctld -D -i </dev/null >"$tmp/log/slurmctld.log" 2>&1 &
daemons+=($!)
slurmd -D </dev/null >"$tmp/log/slurmd.log" 2>&1 &
daemons+=($!)
node_idle() { [[ $(sinfo -h -o %T </dev/null 2>/dev/null) == idle ]]; }
wait_until 30 "node $host idle" node_idle
pass "single-node cluster up (node $host)"

### The archive, and what the single-scan form makes of it

archive="$tmp/film archive"
mkdir "$archive" "$tmp/ref"
# 64 x 48 pixels, axis Y, type E, no record padding; each scan its own pixels.
python3 - "$archive" "$source_dir/tools" <<'EOF'
import pathlib, sys

archive = pathlib.Path(sys.argv[1])
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from scan_writer import scan_header, scan_image  # noqa: E402

NX, NY = 64, 48
names = [f"grid{n:02d}" for n in range(1, 12)] + ["grid 12 redo"]
lower_case = {"grid04", "grid08", "grid 12 redo"}   # NAME.hdr and NAME.img
both = "grid05"                                     # NAME.HDR and NAME.hdr

for k, name in enumerate(names):
    header = scan_header(NX, NY, step_x=10, step_y=10, record_length=2 * NX, scan_type="E",
                         scanned_at=f"{k + 1:02d}-MAR-2026 10:00", scanned_by="array test")
    pixels = [[(x * 523 + y * 97 + k * 4099) % 65536 for x in range(NX)] for y in range(NY)]
    hdr, img = (".hdr", ".img") if name in lower_case else (".HDR", ".IMG")
    (archive / f"{name}{hdr}").write_bytes(header)
    (archive / f"{name}{img}").write_bytes(scan_image(pixels, 2 * NX, "E"))
    if name == both:
        (archive / f"{name}.hdr").write_bytes(header)
EOF
names=()
for header in "$archive"/*.HDR "$archive"/*.hdr; do
    name=${header##*/}
    name=${name%.*}
    [[ $name == grid05 && $header == *.hdr ]] || names+=("$name")
done
((${#names[@]} == 12)) || { echo "FAIL: the archive holds ${#names[@]} scans, not 12"; exit 1; }
export SOURCE_DATE_EPOCH=0
for name in "${names[@]}"; do
    "$dorvex" "$archive/$name" "$tmp/ref/$name.mrc" </dev/null >/dev/null
done
pass "${#names[@]} scans, converted one by one for reference"

### The array, with task 1 requeued while it converts

# Slows the conversion down: the real batch form is called once per scan of
# the slice, on the slice's first k scans, so each call converts one scan
# more and skips the ones before it. Each call is logged to the trace as
# "task restarts k/n".
printf -v real %q "$dorvex"
printf -v trace %q "$tmp/trace"
cat >"$tmp/slow-dorvex" <<EOF
#!/bin/bash
set -euo pipefail
options=()
list=
null=
while ((\$# > 0)); do
    case \$1 in
        --outdir) options+=("\$1" "\$2"); shift ;;
        --files-from) list=\$2; shift ;;
        --null) null=yes ;;
        -*) options+=("\$1") ;;
        *) echo "slow-dorvex: a scan on the command line: \$1" >&2; exit 2 ;;
    esac
    shift
done
if [[ \$list != - || \$null != yes ]]; then
    echo "slow-dorvex: the share must come as --null --files-from -" >&2
    exit 2
fi
mapfile -d '' -t scans
for ((k = 1; k <= \${#scans[@]}; k++)); do
    sleep 1
    printf '%s\\0' "\${scans[@]:0:k}" | $real "\${options[@]}" --null --files-from -
    echo "\$SLURM_ARRAY_TASK_ID \${SLURM_RESTART_COUNT:-0} \$k/\${#scans[@]}" >>$trace
done
EOF
chmod +x "$tmp/slow-dorvex"
touch "$tmp/trace"

# The script as users get it; the output folder is its default, mrc, in the
# folder the jobs are submitted from.
cp "$array_script" "$tmp/work/convert-archive.sbatch"
out=$tmp/work/mrc
# submit CONVERTER SBATCH_OPTION...: sets job to the new job's id. The
# output folder is $out.
submit() {
    local converter=$1
    shift
    if ! job=$(cd "$tmp/work" && DORVEX_ARCHIVE=$archive DORVEX=$converter DORVEX_OUTDIR=$out \
        sbatch --parsable "$@" convert-archive.sbatch </dev/null); then
        echo "FAIL: sbatch $* convert-archive.sbatch refused"
        show_logs
        exit 1
    fi
    job=${job%%;*}
    submitted+=("$job")
}
array_ended() { [[ -z $(squeue -h -j "$1" </dev/null) ]]; }

# Checks each task's final state, from the controller (there is no
# accounting here): check_tasks JOB "ID STATE exit CODE restarts N"...
check_tasks() {
    local job=$1 record id state restarts exit_code expected
    shift
    local -A found=()
    while read -r record; do
        [[ $record =~ ArrayTaskId=([0-9]+) ]] || continue
        id=${BASH_REMATCH[1]}
        [[ $record =~ JobState=([A-Z_]+) ]] && state=${BASH_REMATCH[1]}
        [[ $record =~ Restarts=([0-9]+) ]] && restarts=${BASH_REMATCH[1]}
        [[ $record =~ ExitCode=([0-9:]+) ]] && exit_code=${BASH_REMATCH[1]}
        found[$id]="$id $state exit $exit_code restarts $restarts"
    done < <(scontrol -o show job "$job" </dev/null)
    for expected in "$@"; do
        id=${expected%% *}
        if [[ ${found[$id]:-} == "$expected" ]]; then
            pass "task ${job}_$expected"
        else
            fail "task ${job}_$id: '${found[$id]:-not found}', expected '$expected'"
        fi
    done
    if ((${#found[@]} != $#)); then
        fail "job $job has ${#found[@]} tasks, expected $#"
    fi
}

# Checks the output folder: exactly one NAME.mrc and its record NAME.json
# per scan and the folder's index (no temporary file left, nothing else),
# each NAME.mrc equal to the single-scan conversion, and the index, rewritten
# by whichever task ended last, showing every scan once.
check_outputs() {
    local expected_listing listing name mismatched=() cards
    expected_listing=$({ printf '%s.json\n' "${names[@]}"; printf '%s.mrc\n' "${names[@]}";
                         printf '%s\n' .index.lock index.html; } | LC_ALL=C sort)
    listing=$(cd "$out" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
    if [[ $listing == "$expected_listing" ]]; then
        pass "output folder holds the ${#names[@]} NAME.mrc files, their records, the index and nothing else"
    else
        fail "output folder: < expected, > found"
        diff <(echo "$expected_listing") <(echo "$listing") || true
    fi
    cards=$(grep -o '<h2>[^<]*</h2>' "$out/index.html" | sed 's/<h2>\(.*\)<\/h2>/\1/' || true)
    if [[ $cards == "$(printf '%s\n' "${names[@]}" | LC_ALL=C sort)" ]]; then
        pass "index.html shows every scan once, in name order"
    else
        fail "index.html: < expected, > found"
        diff <(printf '%s\n' "${names[@]}" | LC_ALL=C sort) <(echo "$cards") || true
    fi
    for name in "${names[@]}"; do
        cmp -s "$tmp/ref/$name.mrc" "$out/$name.mrc" || mismatched+=("$name")
    done
    if ((${#mismatched[@]} == 0)); then
        pass "every NAME.mrc equals the single-scan conversion byte for byte"
    else
        fail "missing or not equal to the single-scan conversion: ${mismatched[*]}"
    fi
}

# Remembers which outputs exist now, and checks later that each is still the
# same file: one that is written again gets a new inode by its rename.
declare -A inode_before
remember_outputs() {
    local file
    inode_before=()
    for file in "$out"/*.mrc; do
        [[ -f $file ]] && inode_before[$file]=$(stat -c %i "$file")
    done
}
check_not_rewritten() {
    local what=$1 file rewritten=()
    for file in "${!inode_before[@]}"; do
        [[ $(stat -c %i "$file" 2>/dev/null) == "${inode_before[$file]}" ]] || rewritten+=("${file##*/}")
    done
    if ((${#inode_before[@]} > 0 && ${#rewritten[@]} == 0)); then
        pass "the ${#inode_before[@]} outputs there $what were skipped, not written again"
    else
        fail "outputs there $what: ${#inode_before[@]}; written again: ${rewritten[*]}"
    fi
}

submit "$tmp/slow-dorvex" --array=0-2
echo "submitted array job $job: 3 tasks"
task1_converted_one() { grep -q '^1 0 ' "$tmp/trace"; }
task1_converted_one_or_ended() { task1_converted_one || array_ended "$job"; }
wait_until 60 "task 1 converting" task1_converted_one_or_ended
if ! task1_converted_one; then
    echo "FAIL: array job $job ended before its task 1 converted a scan"
    show_logs
    exit 1
fi
remember_outputs
if ! scontrol requeue "${job}_1" </dev/null; then
    echo "FAIL: scontrol requeue ${job}_1 refused"
    show_logs
    exit 1
fi
pass "requeued task ${job}_1 after its first scan"
wait_until 90 "array job $job ended" array_ended "$job"
pass "array job $job ended, ${SECONDS} s into the test"

check_tasks "$job" "0 COMPLETED exit 0:0 restarts 0" "1 COMPLETED exit 0:0 restarts 1" \
    "2 COMPLETED exit 0:0 restarts 0"
# Task 1 ran twice: first cut short by the requeue, then through its slice.
first_run=$(grep -c '^1 0 ' "$tmp/trace" || true)
slice=$(grep -m1 '^1 0 ' "$tmp/trace" | cut -d/ -f2)
if grep -q "^1 1 $slice/$slice\$" "$tmp/trace" && ((first_run < slice)); then
    pass "task 1 was requeued after $first_run of its $slice scans, then ran through"
else
    fail "task 1 was not cut short and run again; trace (task restarts k/n):"
    cat "$tmp/trace"
fi
check_outputs
check_not_rewritten "before the requeue"
# The requeued task's log goes on where its first run ended.
runs=$(grep -c '^task 1 of 3: ' "$tmp/work/dorvex-convert-${job}_1.out" || true)
if ((runs == 2)); then
    pass "the requeued task's log holds both of its runs"
else
    fail "the requeued task's log holds $runs runs, expected 2"
fi

### The whole archive submitted again, in another number of tasks

# Two outputs lost; the new array converts just those two, with the real
# converter and no pause, in 5 tasks numbered from 1 (slices of 2 and 3).
rm -- "$out/grid03.mrc" "$out/grid 12 redo.mrc"
remember_outputs
submit "$dorvex" --array=1-5
echo "submitted array job $job: 5 tasks"
wait_until 60 "array job $job ended" array_ended "$job"
pass "array job $job ended, ${SECONDS} s into the test"
check_tasks "$job" "1 COMPLETED exit 0:0 restarts 0" "2 COMPLETED exit 0:0 restarts 0" \
    "3 COMPLETED exit 0:0 restarts 0" "4 COMPLETED exit 0:0 restarts 0" "5 COMPLETED exit 0:0 restarts 0"
check_outputs
check_not_rewritten "before the second submission"
# The tasks' closing lines, "N converted, M skipped, K failed", add up:
# check_totals JOB EXPECTED.
check_totals() {
    local totals
    totals=$(cat "$tmp/work/dorvex-convert-$1_"*.out |
        sed -n 's/^\([0-9]*\) converted, \([0-9]*\) skipped, \([0-9]*\) failed$/\1 \2 \3/p' |
        awk '{ c += $1; s += $2; f += $3; n++ } END { print n " tasks: " c " converted, " s " skipped, " f " failed" }')
    if [[ $totals == "$2" ]]; then
        pass "$totals"
    else
        fail "closing lines: $totals; expected $2"
    fi
}
check_totals "$job" "5 tasks: 2 converted, 10 skipped, 0 failed"

### A stepped, throttled array with more tasks than scans, afresh

# Tasks 0, 2, ..., 28 (15 of them, at most 4 at a time) over the 12 scans:
# each scan in one share, 3 shares empty.
out=$tmp/work/mrc-stepped
submit "$dorvex" --array=0-29:2%4
echo "submitted array job $job: 15 tasks, a step of 2, at most 4 at a time"
wait_until 120 "array job $job ended" array_ended "$job"
pass "array job $job ended, ${SECONDS} s into the test"
expected_tasks=()
for ((id = 0; id <= 28; id += 2)); do
    expected_tasks+=("$id COMPLETED exit 0:0 restarts 0")
done
check_tasks "$job" "${expected_tasks[@]}"
check_outputs
check_totals "$job" "12 tasks: 12 converted, 0 skipped, 0 failed"
empty=$(grep -l '^task [0-9]* of 15: nothing to do (12 scans)$' "$tmp/work/dorvex-convert-${job}_"*.out | wc -l)
if ((empty == 3)) && ! grep -q '^Usage' "$tmp/work/dorvex-convert-${job}_"*.out; then
    pass "the 3 tasks without a share say so and end (no usage line)"
else
    fail "$empty tasks say they have nothing to do, expected 3; or a usage line was printed"
fi

### An array given as a list: refused by every task

out=$tmp/work/mrc-list
submit "$dorvex" --array=1,5,7
echo "submitted array job $job: the list 1,5,7"
wait_until 60 "array job $job ended" array_ended "$job"
check_tasks "$job" "1 FAILED exit 1:0 restarts 0" "5 FAILED exit 1:0 restarts 0" "7 FAILED exit 1:0 restarts 0"
refusals=$(grep -l '^convert-archive.sbatch: the array must be a range' "$tmp/work/dorvex-convert-${job}_"*.out | wc -l)
if ((refusals == 3)) && [[ ! -e $out ]]; then
    pass "each task of the list refuses it, and nothing is converted"
else
    fail "$refusals of 3 tasks refused the list; output folder made: $([[ -e $out ]] && echo yes || echo no)"
fi

if ((failures > 0)); then
    show_logs
fi
echo "slurm: $passes passed, $failures failed"
((failures == 0))
