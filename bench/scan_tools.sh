# Shared by the benchmark scripts: scans written as the scanner leaves
# them, and the statistics of a list of timings. Sourced, not run.

# write_header NAME NX NY RECORD_LENGTH SCAN_TYPE: scan axis Y, so the
# pixels per line are the row length and the lines the row count.
write_header() {
    local name=$1 nx=$2 ny=$3 record=$4 type=$5
    {
        printf 'KELVARINE SCAN\n'
        printf '%-20s%s\n' 'lines' "$ny" 'pixels/line' "$nx"
        printf 'optical density\naperture\n'
        printf '%-28s%s\n' 'direction X' '+' 'direction Y' '+'
        printf '%-20s%s\n' 'step X' 25 'step Y' 25
        printf '%-28s%s\n' 'scan axis' 'Y'
        printf 'filter\n'
        printf '%-28s%s\n' 'scan type' "$type"
        printf 'gain\noffset\n'
        printf '%-19s%s\n' 'scanned by' 'benchmark'
        printf '%-20s%s\n' 'record length' "$record"
        printf '%-19s%s\n' 'scanned at' '13-DEC-2026 09:15'
        printf 'film\ncomment\n'
        printf '%-20s%s\n' 'lines done' "$ny"
    } >"$name.HDR"
}

# make_scan NAME NX NY RECORD_LENGTH SCAN_TYPE: header and random image.
make_scan() {
    local name=$1 nx=$2 ny=$3 record=$4 type=$5
    local row_bytes=$((2 * nx))
    local read_bytes=$(((row_bytes + record - 1) / record * record))
    write_header "$@"
    head -c $((read_bytes * ny)) /dev/urandom >"$name.IMG"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }
