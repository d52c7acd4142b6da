#!/usr/bin/env bash
# Whole-process benchmark: generates scans in a temporary directory and times
# dorvex side by side with `cat IMG > out` and `dd conv=swab` on the same
# files, alternating the three in every round, and prints the median wall
# times, the ratios and the peak resident memory (/usr/bin/time -f %M).
# Then counts the instructions per pixel of a 1024 x 1024 raster scan under
# callgrind (the whole run minus a run without rows, divided by the pixels).
#
#   bench/compare.sh [DORVEX_BINARY]        (default build/bench/dorvex)
#
# With OPTIONS=1, times instead the default conversion side by side with the
# processing options (each alone, with --mrc2014 where it needs it, and all
# together), output to a file, and prints each one's ratio to the default
# conversion and its peak memory (SHAPES default "raster wide" then).
#
# Environment: ROUNDS (default 7), SHAPES (default "raster rows wide filler"),
# CALLGRIND (default 1 when valgrind is installed), SCRATCH (parent of the
# temporary directory, default $TMPDIR or /tmp), OPTIONS (default 0).
set -euo pipefail

dorvex=$(realpath "${1:-build/bench/dorvex}")
# shellcheck source=bench/scan_tools.sh
source "$(dirname "$(realpath "$0")")/scan_tools.sh"
rounds=${ROUNDS:-7}
options=${OPTIONS:-0}
if [[ $options == 1 ]]; then
    shapes=${SHAPES:-"raster wide"}
else
    shapes=${SHAPES:-"raster rows wide filler"}
fi
callgrind=${CALLGRIND:-$(command -v valgrind >/dev/null && echo 1 || echo 0)}
scratch=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/dorvex-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# One timed run: wall seconds (microsecond clock) and peak RSS in KiB.
# run_timed OUTPUT_VARIABLE STANDARD_OUTPUT COMMAND...
run_timed() {
    rm -f out.data
    timed_run "$@"
}


# make_shape SHAPE: the scan for SHAPE, and its label.
make_shape() {
    case $1 in
        raster) label="8192 x 8192 raster (R)"; make_scan scan 8192 8192 512 R ;;
        rows) label="64 x 1000000 (E)"; make_scan scan 64 1000000 128 E ;;
        wide) label="200000 x 300 (E)"; make_scan scan 200000 300 400000 E ;;
        filler) label="1000 x 65536 record 512 (E)"; make_scan scan 1000 65536 512 E ;;
        *) echo "unknown shape $1" >&2; exit 2 ;;
    esac
}

if [[ $options == 1 ]]; then
    option_sets=("" "--invert" "--bin 2" "--bin 3" "--mrc2014" "--mrc2014 --float" "--mrc2014 --angpix 1.37"
        "--mrc2014 --float --bin 2 --invert --angpix 2.74")
    echo "dorvex: $dorvex"
    echo "rounds: $rounds, load before: $(uptime | sed 's/.*load average: //')"
    for shape in $shapes; do
        make_shape "$shape"
        declare -A times=() rss=()
        for ((round = 0; round < rounds; ++round)); do
            for ((k = 0; k < ${#option_sets[@]}; ++k)); do
                set_index=$(((k + round) % ${#option_sets[@]}))
                read -r -a words <<<"${option_sets[$set_index]}"
                run_timed sample stdout.txt "$dorvex" "${words[@]}" scan out.data
                times[$set_index]+="${sample% *}"$'\n'
                rss[$set_index]+="${sample#* }"$'\n'
            done
        done
        echo
        echo "$label (output to a file, standard output to a file)"
        printf '%-52s %9s %11s %9s\n' options seconds 'to default' 'RSS KiB'
        default=$(printf '%s' "${times[0]}" | median)
        for ((k = 0; k < ${#option_sets[@]}; ++k)); do
            med=$(printf '%s' "${times[$k]}" | median)
            printf '%-52s %9.3f %10.2fx %9s\n' "${option_sets[$k]:-(none)}" "$med" \
                "$(awk -v a="$med" -v b="$default" 'BEGIN { print a / b }')" \
                "$(printf '%s' "${rss[$k]}" | maximum)"
        done
        unset times rss
        rm -f scan.HDR scan.IMG out.data stdout.txt
    done
    echo "(seconds, medians of $rounds)"
    echo "load after: $(uptime | sed 's/.*load average: //')"
    exit 0
fi

# Each command: where its standard output goes, then the command.
declare -A command_lines=(
    [dorvex_null]="/dev/null $dorvex scan out.data"
    [dorvex_file]="stdout.txt $dorvex scan out.data"
    [cat]="out.data cat scan.IMG"
    [dd]="/dev/null dd if=scan.IMG of=out.data bs=1M conv=swab status=none"
)
commands=(dorvex_null dorvex_file cat dd)

echo "dorvex: $dorvex"
echo "rounds: $rounds, load before: $(uptime | sed 's/.*load average: //')"
printf '\n%-34s %9s %9s %9s %9s %9s %9s %8s %8s\n' shape dorvex/null dorvex/file cat dd \
    'null/dd' 'file/dd' 'RSS KiB' 'dd RSS'
for shape in $shapes; do
    make_shape "$shape"
    declare -A times=() rss=()
    for ((round = 0; round < rounds; ++round)); do
        # Rotate the starting command so none always runs first.
        for ((k = 0; k < ${#commands[@]}; ++k)); do
            name=${commands[(k + round) % ${#commands[@]}]}
            read -r -a words <<<"${command_lines[$name]}"
            run_timed sample "${words[@]}"
            times[$name]+="${sample% *}"$'\n'
            rss[$name]+="${sample#* }"$'\n'
        done
    done
    declare -A med=()
    for name in "${commands[@]}"; do
        med[$name]=$(printf '%s' "${times[$name]}" | median)
    done
    printf '%-34s %9.3f %9.3f %9.3f %9.3f %8.2fx %8.2fx %8s %8s\n' "$label" \
        "${med[dorvex_null]}" "${med[dorvex_file]}" "${med[cat]}" "${med[dd]}" \
        "$(awk -v a="${med[dorvex_null]}" -v b="${med[dd]}" 'BEGIN { print a / b }')" \
        "$(awk -v a="${med[dorvex_file]}" -v b="${med[dd]}" 'BEGIN { print a / b }')" \
        "$(printf '%s%s' "${rss[dorvex_null]}" "${rss[dorvex_file]}" | maximum)" \
        "$(printf '%s' "${rss[dd]}" | maximum)"
    unset times rss med
    rm -f scan.HDR scan.IMG out.data stdout.txt
done
echo "(seconds, medians of $rounds; ratios are dorvex with standard output to /dev/null or to a file over dd conv=swab)"
echo "load after: $(uptime | sed 's/.*load average: //')"

if [[ $callgrind == 1 ]]; then
    # Instructions of a whole run, from callgrind's summary line.
    instructions() {
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$dorvex" "$1" out.data 2>&1 >/dev/null |
            sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
    }
    make_scan grid 1024 1024 512 R
    write_header empty 1024 1024 512 R
    sed -i 's/^\(lines done *\).*/\10/' empty.HDR
    : >empty.IMG
    full=$(instructions grid)
    none=$(instructions empty)
    echo
    echo "callgrind, 1024 x 1024 raster: $full instructions, $none without rows:" \
        "$(awk -v f="$full" -v n="$none" 'BEGIN { printf "%.3f", (f - n) / (1024 * 1024) }') per pixel"
fi
