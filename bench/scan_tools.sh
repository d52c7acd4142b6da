# Shared by the benchmark scripts: scans written as the scanner leaves
# them, and the statistics of a list of timings. Sourced, not run.

# The scans are written by the project's scan writer, tools/scan_writer.py.
scan_writer=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../tools/scan_writer.py

# write_header NAME NX NY RECORD_LENGTH SCAN_TYPE: scan axis Y, so the
# pixels per line are the row length and the lines the row count.
write_header() { python3 "$scan_writer" --header-only "$@"; }

# make_scan NAME NX NY RECORD_LENGTH SCAN_TYPE: header and random image.
make_scan() { python3 "$scan_writer" "$@"; }

# timed_run OUTPUT_VARIABLE STANDARD_OUTPUT COMMAND...: one run's wall
# seconds (microsecond clock) and peak resident memory in KiB, "SECONDS KIB",
# after a sync so that nothing an earlier run wrote is left to write back.
timed_run() {
    local -n timed_result=$1
    local stdout=$2
    shift 2
    sync
    local start=$EPOCHREALTIME
    /usr/bin/time -f %M -o rss.txt "$@" >"$stdout"
    local end=$EPOCHREALTIME
    timed_result="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }') $(tail -n 1 rss.txt)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }
