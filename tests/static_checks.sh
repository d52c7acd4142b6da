#!/usr/bin/env bash
# The format check and the static analysis, as .ci/run runs them:
#
#   tests/static_checks.sh [BUILD_DIR]
#
# 1. clang-format --dry-run --Werror over every tracked .cpp and .hpp file,
#    with the repository's .clang-format: a file that `clang-format -i` would
#    change fails.
# 2. clang-tidy over src/ and fuzz/ with the checks in .clang-tidy, every
#    warning an error, two files at a time. It reads the compile commands of
#    BUILD_DIR (default build/ci, configured with the ci preset when it has
#    none; nothing is built). The fuzz targets are not in that build: clang-tidy
#    takes their flags from the nearest file that is.
#
# Needs cmake and Debian's clang-format and clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}

for tool in clang-format clang-tidy; do
    command -v "$tool" >/dev/null || { echo "static checks: $tool not found (apt-get install $tool)" >&2; exit 1; }
done

# The files to check, NUL-separated: those git tracks, or in a copy of the
# tree without git, every such file but the builds.
sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z -- "$@"
    else
        local pattern patterns=()
        for pattern in "$@"; do
            patterns+=(${patterns[@]:+-o} -path "./$pattern")
        done
        find . -path ./build -prune -o -type f \( "${patterns[@]}" \) -printf '%P\0'
    fi
}

echo "== format: clang-format --dry-run --Werror"
sources '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "format: every .cpp and .hpp file as clang-format writes it"

echo "== static analysis: clang-tidy (.clang-tidy), warnings as errors"
if [[ ! -f $build/compile_commands.json ]]; then
    if [[ $build == build/ci ]]; then
        cmake --preset ci >/dev/null
    else
        echo "static checks: no $build/compile_commands.json (configure $build first)" >&2
        exit 1
    fi
fi
# clang-tidy reports on standard output; the compiler's count of the
# warnings it suppressed in system headers ("N warnings generated.") is left
# out. xargs exits with a non-zero status when any file fails.
# The fuzz targets see every layer of src/, as their build gives them.
layers=()
for layer in src/*/; do
    layers+=("--extra-arg=-I$PWD/$layer")
done
{
    sources 'src/*.cpp' | xargs -0 -P 2 -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*'
    sources 'fuzz/*.cpp' | xargs -0 -P 2 -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${layers[@]}"
} 2>&1 | { grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; }
echo "static analysis: no findings"
