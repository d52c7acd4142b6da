#!/usr/bin/env bash
# The power spectrum, dorvex against numpy: generates an 8192 x 8192 raster
# scan in a temporary directory and times, alternating the two in every
# round, `dorvex --spectrum ps.png SCAN out.mrc` (the whole conversion, MRC
# file included) and bench/fourier_power_numpy.py SCAN ps.png (reading the raw
# scan, putting its rows in order, tiling, numpy.fft.rfft2, averaging, the
# same PNG), then prints the median wall times, their ratio and the peak
# resident memory of each (/usr/bin/time -f %M). Also times the conversion
# alone and with --record (which adds the scan's quality figures to the
# pass), so that the cost of each shows.
#
#   bench/fourier_power_compare.sh [DORVEX_BINARY]   (default build/bench/dorvex)
#
# Environment: ROUNDS (default 5), SIZE (default 8192), PYTHON (a python3
# with numpy; default /usr/bin/python3), SCRATCH (parent of the temporary
# directory, default $TMPDIR or /tmp).
set -euo pipefail

dorvex=$(realpath "${1:-build/bench/dorvex}")
here=$(dirname "$(realpath "$0")")
# shellcheck source=bench/scan_tools.sh
source "$here/scan_tools.sh"
rounds=${ROUNDS:-5}
size=${SIZE:-8192}
python=${PYTHON:-/usr/bin/python3}
scratch=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/dorvex-spectrum-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

make_scan scan "$size" "$size" 512 R

# One timed run: wall seconds (microsecond clock) and peak RSS in KiB.
run_timed() {
    local variable=$1
    shift
    rm -f out.mrc ps.png record.json
    timed_run "$variable" /dev/null "$@"
}

declare -A command_lines=(
    [dorvex]="$dorvex scan out.mrc"
    [dorvex_record]="$dorvex --record record.json scan out.mrc"
    [dorvex_spectrum]="$dorvex --spectrum ps.png scan out.mrc"
    [numpy]="$python $here/fourier_power_numpy.py scan ps.png"
)
commands=(dorvex dorvex_record dorvex_spectrum numpy)
declare -A times=() rss=()
echo "dorvex: $dorvex"
echo "rounds: $rounds, load before: $(uptime | sed 's/.*load average: //')"
for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#commands[@]}; ++k)); do
        name=${commands[(k + round) % ${#commands[@]}]}
        read -r -a words <<<"${command_lines[$name]}"
        run_timed sample "${words[@]}"
        times[$name]+="${sample% *}"$'\n'
        rss[$name]+="${sample#* }"$'\n'
    done
done
echo
echo "$size x $size raster (R), median of $rounds"
printf '%-60s %9s %10s %9s %9s\n' command seconds 'to dorvex' 'to numpy' 'RSS KiB'
plain_median=$(printf '%s' "${times[dorvex]}" | median)
numpy_median=$(printf '%s' "${times[numpy]}" | median)
for name in "${commands[@]}"; do
    med=$(printf '%s' "${times[$name]}" | median)
    printf '%-60s %9.3f %9.2fx %8.2fx %9s\n' "${command_lines[$name]/#$dorvex/dorvex}" "$med" \
        "$(awk -v a="$med" -v b="$plain_median" 'BEGIN { print a / b }')" \
        "$(awk -v a="$med" -v b="$numpy_median" 'BEGIN { print a / b }')" \
        "$(printf '%s' "${rss[$name]}" | maximum)"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
