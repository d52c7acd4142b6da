#!/usr/bin/env bash
# The fixity check's speed: an archive of SCANS scans of 4096 x 4096 (with
# their previews and spectra, about 32 MiB each) is converted once, then
# `dorvex --check out` is timed beside `xxhsum -H3` over the same files
# (each MRC file, preview and spectrum), alternating the two in every round,
# with the files in the page cache (read once before the rounds): the median
# wall time of each, and the archive's bytes a second. What the check adds
# to reading and hashing every byte is the reading of the records and the
# directories.
#
#   bench/check_compare.sh [DORVEX_BINARY]   (default build/release/dorvex)
#
# Environment: ROUNDS (default 5), SCANS (default 64), SCRATCH (parent of
# the temporary directory, default $TMPDIR or /tmp).
set -euo pipefail

dorvex=$(realpath "${1:-build/release/dorvex}")
# shellcheck source=bench/scan_tools.sh
source "$(dirname "$(realpath "$0")")/scan_tools.sh"
rounds=${ROUNDS:-5}
scans=${SCANS:-64}
scratch=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/dorvex-check-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export SOURCE_DATE_EPOCH=0

mkdir scans out png
make_scan scans/s0 4096 4096 512 R
for ((i = 1; i < scans; ++i)); do
    ln scans/s0.HDR "scans/s$i.HDR"
    ln scans/s0.IMG "scans/s$i.IMG"
done
"$dorvex" --preview png --spectrum png --outdir out scans/*.HDR >/dev/null
find out png -name '*.mrc' -o -name '*.png' | sort >files.txt
bytes=$(xargs -a files.txt cat | wc -c)
echo "archive: $scans sets, $bytes bytes"

# Into the page cache, and both commands' verdicts first.
"$dorvex" --check out | tail -n 1
xargs -a files.txt xxhsum -H3 >/dev/null

check_times=()
xxhsum_times=()
for ((round = 0; round < rounds; ++round)); do
    start=$EPOCHREALTIME
    "$dorvex" --check out >/dev/null
    end=$EPOCHREALTIME
    check_times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')")
    start=$EPOCHREALTIME
    xargs -a files.txt xxhsum -H3 >/dev/null
    end=$EPOCHREALTIME
    xxhsum_times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')")
done
check=$(printf '%s\n' "${check_times[@]}" | median)
xxhsum=$(printf '%s\n' "${xxhsum_times[@]}" | median)
awk -v b="$bytes" -v c="$check" -v x="$xxhsum" 'BEGIN {
    printf "dorvex --check: %.3f s median, %.2f GB/s\n", c, b / c / 1e9
    printf "xxhsum -H3:     %.3f s median, %.2f GB/s\n", x, b / x / 1e9
    printf "check / xxhsum: %.2f\n", c / x
}'
