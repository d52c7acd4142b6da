#!/bin/bash
# Converts an archive of scans (every NAME.HDR or NAME.hdr file in one folder,
# beside its NAME.IMG or NAME.img) to MRC files, as a Slurm job array: each
# array task converts its own share of the scans.
#
#   sbatch --array=0-9 convert-archive.sbatch
#
# The array is a range of task numbers, with a step or not, and with a
# throttle or not: 0-9, 1-40, 0-18:2, 0-99%8. A list such as 1,5,7 is refused
# by every task, before anything is converted: its tasks cannot tell from
# their environment which shares the others take.
#
# Settings, from the environment at submission (sbatch passes it on):
#   DORVEX_ARCHIVE  folder of the scans (default: scans)
#   DORVEX_OUTDIR   folder for the NAME.mrc files, made if missing (default: mrc)
#   DORVEX          the converter to run (default: dorvex, from PATH)
#   DORVEX_OPTIONS  more options for every conversion, e.g. --mrc2014
# Relative folders are taken from the folder you submit from.
#
# Every output is written under a hidden temporary name and renamed into place
# only when complete, and scans whose NAME.mrc already exists are skipped: a
# task that is requeued, or the whole array submitted again, picks up where it
# stopped, and its log goes on where it ended. A task that fails to convert a
# scan ends with a non-zero status.
#SBATCH --job-name=dorvex-convert
#SBATCH --output=dorvex-convert-%A_%a.out
#SBATCH --open-mode=append
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --requeue
set -euo pipefail

archive=${DORVEX_ARCHIVE:-scans}
out=${DORVEX_OUTDIR:-mrc}
dorvex=${DORVEX:-dorvex}
read -r -a options <<<"${DORVEX_OPTIONS:-}"

# This task's place in the array: task `position` of `tasks`, counted from 0
# in the order of the task numbers. Outside an array, the one task.
tasks=1
position=0
if [[ -n ${SLURM_ARRAY_TASK_ID:-} ]]; then
    id=$SLURM_ARRAY_TASK_ID
    min=${SLURM_ARRAY_TASK_MIN:?}
    max=${SLURM_ARRAY_TASK_MAX:?}
    step=${SLURM_ARRAY_TASK_STEP:-1}
    tasks=${SLURM_ARRAY_TASK_COUNT:?}
    # Slurm gives a list of task numbers the step 1: only a list that is a
    # plain range fills min to max with `tasks` numbers step apart.
    if ((step < 1 || (id - min) % step != 0 || min + (tasks - 1) * step != max)); then
        echo "convert-archive.sbatch: the array must be a range such as 0-9, 0-18:2 or 0-99%8, not a list" \
            "such as 1,5,7 (this one: $tasks tasks numbered $min to $max, step $step); nothing converted" >&2
        exit 1
    fi
    position=$(((id - min) / step))
fi

# Every task lists the archive in the same order, byte by byte, whatever
# locale the submitting shell passed on. A scan with both NAME.HDR and
# NAME.hdr is listed once.
export LC_ALL=C
if [[ ! -d $archive ]]; then
    echo "convert-archive.sbatch: $archive is not a folder" >&2
    exit 1
fi
mapfile -d '' -t headers < <(find "$archive/" -mindepth 1 -maxdepth 1 -name '[!.]*' \
    \( -name '*.HDR' -o -name '*.hdr' \) -xtype f -print0 | sort -z)
declare -A listed=()
scans=()
for header in "${headers[@]}"; do
    base=${header%.*}
    if [[ -z ${listed["$base"]+listed} ]]; then
        listed["$base"]=1
        scans+=("$header")
    fi
done
total=${#scans[@]}
if ((total == 0)); then
    echo "convert-archive.sbatch: no *.HDR or *.hdr scans in $archive" >&2
    exit 1
fi

# Task `position` of `tasks` takes the scans from total*position/tasks up
# to, but not including, total*(position+1)/tasks: every scan in exactly one
# share. With more tasks than scans, some shares are empty.
first=$((total * position / tasks))
end=$((total * (position + 1) / tasks))
if ((end <= first)); then
    echo "task $position of $tasks: nothing to do ($total scans)"
    exit 0
fi
echo "task $position of $tasks: scans $((first + 1)) to $end of $total"

# The share goes to dorvex as a list on its standard input, one name after
# another separated by NUL bytes: any number of scans, any name.
mkdir -p -- "$out"
printf '%s\0' "${scans[@]:first:end-first}" |
    "$dorvex" "${options[@]}" --skip-existing --outdir "$out" --null --files-from -
