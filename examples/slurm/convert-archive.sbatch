#!/bin/bash
# Converts an archive of scans (every *.HDR file in one folder) to MRC files,
# as a Slurm job array: each array task converts its own share of the scans.
#
#   sbatch --array=0-9 convert-archive.sbatch
#
# Settings, from the environment at submission (sbatch passes it on):
#   DORVEX_ARCHIVE  folder of the scan pairs NAME.HDR + NAME.IMG (default: scans)
#   DORVEX_OUTDIR   folder for the NAME.mrc files, made if missing (default: mrc)
#   DORVEX          the converter to run (default: dorvex, from PATH)
#   DORVEX_OPTIONS  more options for every conversion, e.g. --mrc2014
# Relative folders are taken from the folder you submit from.
#
# Every output is written under a hidden temporary name and renamed into place
# only when complete, and scans whose NAME.mrc already exists are skipped: a
# task that is requeued, or the whole array submitted again, picks up where it
# stopped. A task that fails to convert a scan ends with a non-zero status.
#SBATCH --job-name=dorvex-convert
#SBATCH --output=dorvex-convert-%A_%a.out
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --requeue
set -euo pipefail

archive=${DORVEX_ARCHIVE:-scans}
out=${DORVEX_OUTDIR:-mrc}
dorvex=${DORVEX:-dorvex}
read -r -a options <<<"${DORVEX_OPTIONS:-}"

# Every task lists the archive in the same order, whatever its locale.
export LC_COLLATE=C
shopt -s nullglob
scans=("$archive"/*.HDR)
if ((${#scans[@]} == 0)); then
    echo "no *.HDR scans in $archive" >&2
    exit 1
fi

# Task number `task` of `tasks` (counted from the array's lowest index, so
# --array=1-10 works as well as 0-9) takes the scans from
# total*task/tasks up to, but not including, total*(task+1)/tasks.
# The array must be a plain range: no steps (0-9:2), no lists (1,4,7).
tasks=${SLURM_ARRAY_TASK_COUNT:-1}
task=$((${SLURM_ARRAY_TASK_ID:-0} - ${SLURM_ARRAY_TASK_MIN:-0}))
total=${#scans[@]}
first=$((total * task / tasks))
end=$((total * (task + 1) / tasks))
if ((end <= first)); then
    echo "task $task of $tasks: nothing to do ($total scans)"
    exit 0
fi
echo "task $task of $tasks: scans $((first + 1)) to $end of $total"

mkdir -p -- "$out"
"$dorvex" "${options[@]}" --skip-existing --outdir "$out" "${scans[@]:first:end-first}"
