#!/usr/bin/env bash
# Batch-form benchmark: generates scans in a temporary directory and times,
# alternating the commands in every round and printing median wall times
# and ratios,
#   (a) one large scan converted by `dorvex --outdir DIR SCAN` against the
#       single-scan form `dorvex SCAN out` and `dd conv=swab` of the same
#       image (also `dd conv=swab,fsync`, since the batch form syncs each
#       output before renaming it into place), for the 64 x 1,000,000 and
#       the 1000 x 65536 (record length 512) shapes;
#   (b) SCANS small scans (256 x 256) in one `--outdir` run against as many
#       single-scan runs from a shell loop.
# Every output of the batch form is compared byte for byte with the
# single-scan form's (SOURCE_DATE_EPOCH=0 fixes the conversion time).
# With a C compiler at hand, the batch form is also timed with fsync made a
# no-op (an LD_PRELOAD shim built here): the difference is what syncing
# each output before its rename costs. Then, with strace installed, the system calls of one (b) batch run by
# time spent, which shows where a batch's time goes besides converting.
#
#   bench/batch_compare.sh [DORVEX_BINARY]   (default build/release/dorvex)
#
# Environment: ROUNDS (default 5), SCANS (default 200), PARTS (default
# "large small"), NOFSYNC (default 1 when cc is installed), STRACE (default 1
# when strace is installed), SCRATCH
# (parent of the temporary directory, default $TMPDIR or /tmp).
set -euo pipefail

dorvex=$(realpath "${1:-build/release/dorvex}")
# shellcheck source=bench/scan_tools.sh
source "$(dirname "$(realpath "$0")")/scan_tools.sh"
rounds=${ROUNDS:-5}
scans=${SCANS:-200}
parts=${PARTS:-"large small"}
use_strace=${STRACE:-$(command -v strace >/dev/null && echo 1 || echo 0)}
nofsync=${NOFSYNC:-$(command -v cc >/dev/null && echo 1 || echo 0)}
scratch=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/dorvex-batch-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export SOURCE_DATE_EPOCH=0

if [[ $nofsync == 1 ]]; then
    printf 'int fsync(int fd) { (void)fd; return 0; }\n' >nofsync.c
    cc -shared -fPIC -O2 -o nofsync.so nofsync.c
fi

# One timed run: wall seconds (microsecond clock) and peak RSS in KiB.
# run_timed OUTPUT_VARIABLE COMMAND... (standard output to /dev/null)
run_timed() {
    local variable=$1
    shift
    # Each command starts with empty output directories.
    rm -rf outdir single out.data
    mkdir outdir single
    timed_run "$variable" /dev/null "$@"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

# time_commands ROUNDS NAME...: runs the commands named in command_lines
# round after round, rotating the first, into the medians med[NAME] and
# the peak RSS rss_max[NAME].
declare -A command_lines=() med=() rss_max=()
time_commands() {
    local -a names=("$@")
    local -A times=() rss=()
    local round k name sample
    for ((round = 0; round < rounds; ++round)); do
        for ((k = 0; k < ${#names[@]}; ++k)); do
            name=${names[(k + round) % ${#names[@]}]}
            eval "run_timed sample ${command_lines[$name]}"
            times[$name]+="${sample% *}"$'\n'
            rss[$name]+="${sample#* }"$'\n'
        done
    done
    for name in "${names[@]}"; do
        med[$name]=$(printf '%s' "${times[$name]}" | median)
        rss_max[$name]=$(printf '%s' "${rss[$name]}" | maximum)
    done
}

# Both forms once more, untimed, and their outputs compared.
same_outputs() {
    rm -rf outdir single
    mkdir outdir single
    "$dorvex" --outdir outdir "$@" >/dev/null
    local scan
    for scan in "$@"; do
        "$dorvex" "$scan" "single/${scan##*/}.mrc" >/dev/null
        cmp -s "outdir/${scan##*/}.mrc" "single/${scan##*/}.mrc" || {
            echo "OUTPUTS DIFFER: $scan" >&2
            exit 1
        }
    done
    echo "identical"
}

echo "dorvex: $dorvex"
echo "rounds: $rounds, load before: $(uptime | sed 's/.*load average: //')"

if [[ " $parts " == *" large "* ]]; then
    command_lines=(
        [batch]="'$dorvex' --outdir outdir scan"
        [batch_nofsync]="env LD_PRELOAD='$scratch/nofsync.so' '$dorvex' --outdir outdir scan"
        [single]="'$dorvex' scan out.data"
        [dd]="dd if=scan.IMG of=out.data bs=1M conv=swab status=none"
        [dd_fsync]="dd if=scan.IMG of=out.data bs=1M conv=swab,fsync status=none"
    )
    printf '\n(a) one large scan\n'
    printf '%-30s %8s %8s %8s %8s %8s %9s %9s %11s %10s %8s %8s %10s\n' shape batch single dd dd+fsync \
        b-nosync batch/dd single/dd batch/ddsync b-nosync/dd 'RSS b' 'RSS s' 'outputs'
    for shape in rows filler; do
        case $shape in
            rows) label="64 x 1000000 (E)"; make_scan scan 64 1000000 128 E ;;
            filler) label="1000 x 65536 record 512 (E)"; make_scan scan 1000 65536 512 E ;;
        esac
        time_commands batch single dd dd_fsync $( ((nofsync)) && echo batch_nofsync)
        ((nofsync)) || med[batch_nofsync]=nan
        printf '%-30s %8.3f %8.3f %8.3f %8.3f %8.3f %9s %9s %11s %10s %8s %8s %10s\n' "$label" \
            "${med[batch]}" "${med[single]}" "${med[dd]}" "${med[dd_fsync]}" "${med[batch_nofsync]}" \
            "$(ratio "${med[batch]}" "${med[dd]}")" "$(ratio "${med[single]}" "${med[dd]}")" \
            "$(ratio "${med[batch]}" "${med[dd_fsync]}")" "$(ratio "${med[batch_nofsync]}" "${med[dd]}")" \
            "${rss_max[batch]}" "${rss_max[single]}" "$(same_outputs scan)"
        rm -rf scan.HDR scan.IMG out.data outdir single
    done
fi

if [[ " $parts " == *" small "* ]]; then
    mkdir small
    names=()
    for ((i = 0; i < scans; ++i)); do
        make_scan "small/s$i" 256 256 512 $(((i % 2)) && echo R || echo E)
        names+=("small/s$i")
    done
    printf '%s\n' "${names[@]}" >small.list
    command_lines=(
        [batch]="xargs -a small.list '$dorvex' --outdir outdir"
        [batch_nofsync]="env LD_PRELOAD='$scratch/nofsync.so' xargs -a small.list '$dorvex' --outdir outdir"
        [singles]="bash -c 'while read -r s; do \"\$0\" \"\$s\" \"single/\${s##*/}.mrc\" || exit; done <small.list' '$dorvex'"
    )
    printf '\n(b) %d scans of 256 x 256\n' "$scans"
    printf '%-30s %8s %8s %8s %13s %16s %8s %10s\n' '' batch singles b-nosync singles/batch \
        singles/b-nosync 'RSS b' outputs
    time_commands batch singles $( ((nofsync)) && echo batch_nofsync)
    ((nofsync)) || med[batch_nofsync]=nan
    printf '%-30s %8.3f %8.3f %8.3f %13s %16s %8s %10s\n' "one run against $scans runs" \
        "${med[batch]}" "${med[singles]}" "${med[batch_nofsync]}" "$(ratio "${med[singles]}" "${med[batch]}")" \
        "$(ratio "${med[singles]}" "${med[batch_nofsync]}")" \
        "${rss_max[batch]}" "$(same_outputs "${names[@]}")"
fi
echo "(seconds, medians of $rounds; batch = dorvex --outdir, single = dorvex SCAN OUT, b-nosync = the batch"
echo " form with fsync a no-op; standard output to /dev/null)"
echo "load after: $(uptime | sed 's/.*load average: //')"

if [[ $use_strace == 1 && " $parts " == *" small "* ]]; then
    # Where a batch run spends its time in the kernel: the system calls of
    # one run over the small scans, by time.
    rm -rf outdir
    mkdir outdir
    sync
    printf '\nstrace -c -w -f (wall time in each call), one batch run over the %d small scans (top 8 by time):\n' "$scans"
    xargs -a small.list strace -c -w -f -o strace.txt "$dorvex" --outdir outdir >/dev/null
    # strace sorts its summary by time already.
    head -n 10 strace.txt
    grep 'total' strace.txt
fi
