#!/usr/bin/env bash
# The power spectrum beside the conversion, and against numpy. Generates an
# 8192 x 8192 raster scan in a temporary directory and times, alternating
# them in every round:
#   - the plain conversion, `dorvex scan out.mrc`;
#   - the same with --record (the scan's quality figures added to the pass);
#   - `dorvex --spectrum ps.png scan out.mrc`, its transforms on a worker
#     thread beside the row loop;
#   - the same confined to one processor (taskset), where dorvex does the
#     transforms inline on the row thread;
#   - `dorvex --spectrum ps.png --ctf ctf.png ... scan out.mrc 250000`, the
#     CTF estimate as well (1 A a pixel), and the same on one processor;
#   - bench/power_spectrum_numpy.py SCAN ps.png, the same spectrum with numpy
#     (reading the raw scan, putting its rows in order, tiling,
#     numpy.fft.rfft2, averaging, the same PNG);
# and prints for each the median wall time, its ratio to the plain
# conversion and to numpy, the median CPU time (user + system: above the
# wall time when both processors work) and the peak resident memory
# (/usr/bin/time). The two spectra of dorvex are compared byte for byte, and
# the two CTF estimates (stdout and diagnostic).
#
# Then the batch form: BATCH copies of a 2048 x 2048 scan converted by one
# `dorvex --outdir` run, plain and with --spectrum, the same way.
#
#   bench/power_spectrum_compare.sh [DORVEX_BINARY]   (default build/bench/dorvex)
#
# Environment: ROUNDS (default 5), SIZE (default 8192), BATCH (default 100;
# 0: no batch), BATCH_SIZE (default 2048), PYTHON (a python3 with numpy;
# default /usr/bin/python3), SCRATCH (parent of the temporary directory,
# default $TMPDIR or /tmp).
set -euo pipefail

dorvex=$(realpath "${1:-build/bench/dorvex}")
here=$(dirname "$(realpath "$0")")
# shellcheck source=bench/scan_tools.sh
source "$here/scan_tools.sh"
rounds=${ROUNDS:-5}
size=${SIZE:-8192}
batch=${BATCH:-100}
batch_size=${BATCH_SIZE:-2048}
python=${PYTHON:-/usr/bin/python3}
scratch=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/dorvex-spectrum-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# One processor this process may use, for the inline runs.
one_processor=$(taskset -cp $$ | sed 's/.*: *//; s/[,-].*//')

# One timed run: "WALL CPU KIB", wall seconds on the microsecond clock, user
# + system seconds and the peak resident memory from /usr/bin/time.
run_timed() {
    local -n result=$1
    shift
    rm -rf out.mrc ps.png ctf.png record.json outdir png
    mkdir outdir png
    sync
    local start=$EPOCHREALTIME
    /usr/bin/time -f '%U %S %M' -o usage.txt "$@" >/dev/null
    local end=$EPOCHREALTIME
    read -r user system kib < <(tail -n 1 usage.txt)
    result="$(awk -v s="$start" -v e="$end" -v u="$user" -v y="$system" 'BEGIN { printf "%.4f %.2f", e - s, u + y }') $kib"
}

# A command line as the tables show it.
label() {
    local line=${1//$dorvex/dorvex}
    echo "${line//$python $here\//}"
}

# time_commands NAME...: runs the commands named in command_lines round
# after round, rotating the first, and prints a row for each.
declare -A command_lines=()
time_commands() {
    local -a names=("$@")
    local -A times=() cpu=() rss=()
    local round k name sample
    for ((round = 0; round < rounds; ++round)); do
        for ((k = 0; k < ${#names[@]}; ++k)); do
            name=${names[(k + round) % ${#names[@]}]}
            read -r -a words <<<"${command_lines[$name]}"
            run_timed sample "${words[@]}"
            read -r wall seconds kib <<<"$sample"
            times[$name]+="$wall"$'\n'
            cpu[$name]+="$seconds"$'\n'
            rss[$name]+="$kib"$'\n'
        done
    done
    local plain numpy="" med
    plain=$(printf '%s' "${times[${names[0]}]}" | median)
    if [[ -v "times[numpy]" ]]; then
        numpy=$(printf '%s' "${times[numpy]}" | median)
    fi
    printf '%-58s %8s %9s %9s %8s %8s %9s\n' command seconds 'to plain' 'to numpy' 'CPU s' 'CPU/wall' 'RSS KiB'
    for name in "${names[@]}"; do
        med=$(printf '%s' "${times[$name]}" | median)
        cpu_med=$(printf '%s' "${cpu[$name]}" | median)
        printf '%-58s %8.3f %8.2fx %9s %8.2f %8.2f %9s\n' "$(label "${command_lines[$name]}")" "$med" \
            "$(awk -v a="$med" -v b="$plain" 'BEGIN { print a / b }')" \
            "$(if [[ -n $numpy ]]; then awk -v a="$med" -v b="$numpy" 'BEGIN { printf "%.2fx", a / b }'; else echo -; fi)" \
            "$cpu_med" "$(awk -v a="$cpu_med" -v b="$med" 'BEGIN { print a / b }')" \
            "$(printf '%s' "${rss[$name]}" | maximum)"
    done
}

echo "dorvex: $dorvex"
echo "rounds: $rounds, load before: $(uptime | sed 's/.*load average: //')"

make_scan scan "$size" "$size" 512 R
command_lines=(
    [plain]="$dorvex scan out.mrc"
    [record]="$dorvex --record record.json scan out.mrc"
    [spectrum]="$dorvex --spectrum ps.png scan out.mrc"
    [spectrum_inline]="taskset -c $one_processor $dorvex --spectrum ps.png scan out.mrc"
    [ctf]="$dorvex --spectrum ps.png --ctf ctf.png --voltage 300 --cs 2.7 scan out.mrc 250000"
    [ctf_inline]="taskset -c $one_processor $dorvex --spectrum ps.png --ctf ctf.png --voltage 300 --cs 2.7 scan out.mrc 250000"
    [numpy]="$python $here/power_spectrum_numpy.py scan ps.png"
)
echo
echo "$size x $size raster (R), median of $rounds"
time_commands plain record spectrum spectrum_inline ctf ctf_inline numpy
"$dorvex" --spectrum worker.png scan out.mrc >/dev/null
taskset -c "$one_processor" "$dorvex" --spectrum inline.png scan out.mrc >/dev/null
cmp -s worker.png inline.png && echo "spectra with the worker and inline: identical" ||
    { echo "SPECTRA DIFFER with the worker and inline" >&2; exit 1; }
ctf_options=(--spectrum ps.png --voltage 300 --cs 2.7)
"$dorvex" "${ctf_options[@]}" --ctf two.png scan out.mrc 250000 | tail -n 1 >two.txt
taskset -c "$one_processor" "$dorvex" "${ctf_options[@]}" --ctf one.png scan out.mrc 250000 | tail -n 1 >one.txt
cmp -s two.png one.png && cmp -s two.txt one.txt && echo "CTF estimates on two processors and one: identical" ||
    { echo "CTF ESTIMATES DIFFER on two processors and one" >&2; exit 1; }
rm -f scan.HDR scan.IMG out.mrc

if ((batch > 0)); then
    make_scan b0 "$batch_size" "$batch_size" 512 R
    names=(b0)
    for ((i = 1; i < batch; ++i)); do
        cp b0.HDR "b$i.HDR"
        cp b0.IMG "b$i.IMG"
        names+=("b$i")
    done
    command_lines=(
        [batch_plain]="$dorvex --outdir outdir ${names[*]}"
        [batch_spectrum]="$dorvex --outdir outdir --spectrum png ${names[*]}"
    )
    # The command lines are long: each row names the form.
    echo
    echo "batch of $batch copies of a $batch_size x $batch_size raster (R), median of $rounds"
    time_commands batch_plain batch_spectrum | sed "s/ b0 b1 .* b$((batch - 1))/ (the $batch scans)/"
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
