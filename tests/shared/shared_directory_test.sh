#!/usr/bin/env bash
# A lab's shared archive: two users, ana and ben (each with a group of their
# own, both in group lab), convert in turn into one directory of group lab,
# each run also naming scans the other converted. Every run must end with
# status 0 and nothing on standard error, and index.html and
# micrographs.star must list every scan converted so far, whoever converted
# it. Set-ups:
#
#   2775 (setgid), umask 002   the recommended one
#   2775 (setgid), umask 022   files the umask leaves readable only
#   3775 (sticky), umask 002   only a file's owner may replace it
#   3775 (sticky), umask 022   both
#
#   tests/shared/shared_directory_test.sh DORVEX_BINARY
#
# Needs root (useradd, runuser) and python3. Creates group lab and users ana
# and ben where missing, and removes what it created on exit, with its
# temporary folder.
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 DORVEX_BINARY" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x $1 ]] || { echo "FAIL: $1 is not an executable"; exit 1; }
((EUID == 0)) || { echo "FAIL: must run as root (useradd, runuser)"; exit 1; }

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

created_users=()
created_group=
tmp=$(mktemp -d /tmp/dorvex-shared-test.XXXXXX)
cleanup() {
    rm -rf "$tmp"
    local user
    for user in "${created_users[@]}"; do
        userdel "$user" 2>/dev/null || true
    done
    [[ -z $created_group ]] || groupdel lab 2>/dev/null || true
}
trap cleanup EXIT

if ! getent group lab >/dev/null; then
    groupadd lab
    created_group=lab
fi
for user in ana ben; do
    if ! id "$user" >/dev/null 2>&1; then
        useradd --no-create-home --user-group --groups lab --shell /bin/sh "$user"
        created_users+=("$user")
    fi
    id -nG "$user" | tr ' ' '\n' | grep -qx lab || { echo "FAIL: user $user exists and is not in group lab"; exit 1; }
done

# The binary and the scans where every user may read them (the build
# directory may be closed to others).
chmod 755 "$tmp"
mkdir "$tmp/bin" "$tmp/scans"
cp "$1" "$tmp/bin/dorvex"
chmod 755 "$tmp/bin/dorvex"
python3 - "$tmp/scans" "$source_dir/tools" <<'EOF'
import pathlib, sys

scans = pathlib.Path(sys.argv[1])
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from scan_writer import scan_header, scan_image  # noqa: E402

NX, NY = 24, 16
for k, name in enumerate(["a", "b", "c", "d"]):
    pixels = [[(x * 523 + y * 97 + k * 4099) % 65536 for x in range(NX)] for y in range(NY)]
    (scans / f"{name}.HDR").write_bytes(scan_header(NX, NY, step_x=10, step_y=10, record_length=2 * NX,
                                                    scan_type="E", scanned_by="lab test"))
    (scans / f"{name}.IMG").write_bytes(scan_image(pixels, 2 * NX, "E"))
EOF
chmod -R a+rX "$tmp/scans"

# Runs the converter in $tmp as USER with UMASK: its status, and what it
# wrote to standard error in $tmp/stderr.
convert_as() {
    local user=$1 mask=$2
    shift 2
    # shellcheck disable=SC2016 # expanded by the inner shell
    runuser -u "$user" -- sh -c 'umask "$1"; shift; cd "$0" && exec bin/dorvex "$@"' "$tmp" "$mask" \
        --mrc2014 --voltage 300 --cs 2.7 "$@" </dev/null >"$tmp/stdout" 2>"$tmp/stderr"
}

# The scans index.html has a card for, and micrographs.star lists: NAME ...
listed() {
    local dir=$1
    grep -o 'id="scan-[^"]*"' "$dir/index.html" | sed 's/^id="scan-//; s/"$//' | tr '\n' ' '
    printf "| "
    awk '$1 ~ /\.mrc$/ { n = $1; sub(/^.*\//, "", n); sub(/\.mrc$/, "", n); printf "%s ", n }' \
        "$dir/micrographs.star"
}

for setup in 2775:002 2775:022 3775:002 3775:022; do
    IFS=: read -r mode mask <<<"$setup"
    label="chmod $mode, umask $mask"
    dir=$tmp/lab-$mode-$mask
    mkdir "$dir"
    chgrp lab "$dir"
    chmod "$mode" "$dir"
    # In turn: each run converts one new scan and names the others' again.
    converted=()
    ok=true
    for turn in ana:a ben:b ana:c ben:d; do
        IFS=: read -r user scan <<<"$turn"
        converted+=("$scan")
        words=()
        for name in "${converted[@]}"; do
            words+=("scans/$name")
        done
        status=0
        convert_as "$user" "$mask" --skip-existing --outdir "${dir#"$tmp/"}" "${words[@]}" || status=$?
        if ((status != 0)) || [[ -s $tmp/stderr ]]; then
            fail "$label: $user converting $scan: status $status, $(tr '\n' ' ' <"$tmp/stderr")"
            ok=false
            break
        fi
        expected="${converted[*]} | ${converted[*]} "
        got=$(listed "$dir")
        if [[ $got != "$expected" ]]; then
            fail "$label: after $user converted $scan, index.html | micrographs.star list '$got', not '$expected'"
            ok=false
            break
        fi
    done
    leftovers=$(find "$dir" -name '*.part*' | tr '\n' ' ')
    if [[ -n $leftovers ]]; then
        fail "$label: temporary files left: $leftovers"
        ok=false
    fi
    if $ok; then
        pass "$label: ana and ben in turn, index.html and micrographs.star list all four scans"
    fi
done

# Files an older version (or a stricter umask) left to their owner alone, in a
# sticky directory: the run says what the owner can change, and once that is
# changed, the next run works.
dir=$tmp/lab-older
mkdir "$dir"
chgrp lab "$dir"
chmod 3775 "$dir"
convert_as ana 002 --outdir lab-older scans/a || fail "older files: ana's first run"
# Each: the file, the mode it is left with, what ben's run says of it.
while IFS=: read -r file mode said; do
    chmod "$mode" "$dir/$file"
    status=0
    convert_as ben 002 --outdir lab-older scans/b || status=$?
    expected="Couldn't write index.html !
Another user's lab-older/$file $said lab-older/$file)"
    if ((status == 1)) && [[ $(cat "$tmp/stderr") == "$expected" ]]; then
        pass "ana's $file, mode $mode, in a sticky directory: ben's run says what ana can change"
    else
        fail "ana's $file, mode $mode: ben's run: status $status, $(cat "$tmp/stderr")"
    fi
    advice=$(tail -n 1 "$tmp/stderr" | sed 's/^.*(\(chmod [^)]*\))$/\1/')
    # shellcheck disable=SC2016 # expanded by the inner shell
    runuser -u ana -- sh -c 'cd "$0" && exec $1' "$tmp" "$advice" </dev/null
    status=0
    convert_as ben 002 --skip-existing --outdir lab-older scans/a scans/b || status=$?
    got=$(listed "$dir")
    if ((status == 0)) && [[ ! -s $tmp/stderr && $got == "a b | a b " ]]; then
        pass "ana's $file after ana ran '$advice': ben's run lists both scans"
    else
        fail "ana's $file after ana ran '$advice': status $status, $(cat "$tmp/stderr"), listed '$got'"
    fi
done <<'EOF'
.index.lock:600:cannot be opened: its owner can let the group use it (chmod g+rw
index.html:644:can neither be replaced here nor written: its owner can let the group write it (chmod g+w
EOF

# A scan ana converted, converted again by ben with other options in a
# sticky directory, where only ana may replace her files: refused before its
# rows are read, naming what ana can remove; her set stays whole and listed.
# Once she removed it, ben's run converts the scan.
dir=$tmp/lab-again
mkdir "$dir"
chgrp lab "$dir"
chmod 3775 "$dir"
convert_as ana 002 --outdir lab-again scans/a || fail "converted again: ana's first run"
record=$(cat "$dir/a.json")
status=0
convert_as ben 002 --invert --outdir lab-again scans/a || status=$?
expected="Another user's lab-again/a.mrc cannot be replaced in this sticky directory: its owner can remove \
the scan's files (rm lab-again/a.mrc lab-again/a.json)"
if ((status == 1)) && [[ $(cat "$tmp/stderr") == "$expected" && $(cat "$dir/a.json") == "$record" &&
    $(listed "$dir") == "a | a " ]]; then
    pass "ana's scan converted again by ben in a sticky directory: refused, saying what ana can remove"
else
    fail "ana's scan converted again by ben: status $status, $(cat "$tmp/stderr"), listed '$(listed "$dir")'"
fi
removal=$(sed 's/^.*(\(rm [^)]*\))$/\1/' "$tmp/stderr")
# shellcheck disable=SC2016 # expanded by the inner shell
runuser -u ana -- sh -c 'cd "$0" && exec $1' "$tmp" "$removal" </dev/null
status=0
convert_as ben 002 --invert --outdir lab-again scans/a || status=$?
if ((status == 0)) && [[ ! -s $tmp/stderr && $(stat -c %U "$dir/a.json") == ben && $(listed "$dir") == "a | a " ]]; then
    pass "after ana ran '$removal': ben's run converts the scan"
else
    fail "after ana ran '$removal': status $status, $(cat "$tmp/stderr"), listed '$(listed "$dir")'"
fi

echo "$passes passed, $failures failed"
((failures == 0))
