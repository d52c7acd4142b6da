#!/usr/bin/env bash
# Every text the program shows goes through src/base/reporter.cpp: no other
# unit writes to standard output or standard error itself. Fails listing
# each line that does: a call naming stdout or stderr, or one that writes
# to standard output without naming it (printf, vprintf, wprintf, dprintf,
# puts). A unit's own file (a product's text, through the stream
# write_product_image hands it) may be written with fprintf.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='\b(printf|puts|putchar|fputs|fputc|fprintf|vfprintf|fwrite|fflush|perror)\s*\([^;]*\b(stdout|stderr)\b|\bstd::(cout|cerr|clog)\b|(^|[^[:alnum:]_]|[vdw])printf\s*\(|\bputs\s*\('
if grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' | grep -v '^src/base/reporter\.cpp:' | grep -vE '^[^:]+:[0-9]+:\s*//'; then
    echo "these write to standard output or error outside src/base/reporter.cpp" >&2
    exit 1
fi
echo "one reporter: every text through src/base/reporter.cpp"
