#!/usr/bin/env bash
# Every text the program shows goes through src/base/reporter.cpp: no other
# unit writes to standard output or standard error itself. Fails listing
# each line that does.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='\b(printf|puts|putchar|fputs|fputc|fprintf|fwrite|fflush|perror)\s*\([^;]*\b(stdout|stderr)\b|\bstd::(cout|cerr|clog)\b|(^|[^n])printf\s*\(|\bputs\s*\('
if grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' | grep -v '^src/base/reporter\.cpp:' | grep -vE '^[^:]+:[0-9]+:\s*//'; then
    echo "these write to standard output or error outside src/base/reporter.cpp" >&2
    exit 1
fi
echo "one reporter: every text through src/base/reporter.cpp"
