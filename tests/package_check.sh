#!/usr/bin/env bash
# Installs the converter into a staging prefix and builds the Debian
# package; then unpacks the package and runs the packaged binary: --version,
# and a conversion of the bundled sample.
#
#   tests/package_check.sh [BUILD_DIR]
#
# With BUILD_DIR, a configured and built build (.ci/run gives build/ci) is
# installed and packaged as it is; without, the converter is first built on
# its own, in Release, in a temporary folder.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if (($# > 0)); then
    build=$(cd "$1" && pwd)
    test -f "$build/CPackConfig.cmake" || { echo "package: $1 is not a configured build" >&2; exit 1; }
    # Brings it up to date; nothing to do when it is.
    cmake --build "$build" --target dorvex >/dev/null
else
    build=$work/build
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j2 >/dev/null
fi

cmake --install "$build" --prefix "$work/stage" >/dev/null
test -x "$work/stage/bin/dorvex" || { echo "install: no bin/dorvex" >&2; exit 1; }
test -f "$work/stage/share/man/man1/dorvex.1" || { echo "install: no share/man/man1/dorvex.1" >&2; exit 1; }

# The package and cpack's scratch go to the temporary folder, not the build.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
packages=("$work"/package/dorvex_*.deb)
((${#packages[@]} == 1)) && [[ -f ${packages[0]} ]] || { echo "cpack: expected one dorvex_*.deb" >&2; exit 1; }
dpkg-deb -x "${packages[0]}" "$work/root"
test -f "$work/root/usr/share/man/man1/dorvex.1" || { echo "package: no man page" >&2; exit 1; }
copyright=$work/root/usr/share/doc/dorvex/copyright
test -f "$copyright" || { echo "package: no /usr/share/doc/dorvex/copyright" >&2; exit 1; }
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" &&
    grep -qx 'License: GPL-2+' "$copyright" ||
    { echo "package: copyright file is not the machine-readable GPL-2+ one" >&2; exit 1; }

expected="dorvex $(sed -n 's/^project(dorvex VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
version=$("$work/root/usr/bin/dorvex" --version)
if [[ $version != "$expected" ]]; then
    echo "packaged dorvex --version: '$version', expected '$expected'" >&2
    exit 1
fi
(cd "$work" && "$work/root/usr/bin/dorvex" --mrc2014 "$source_dir/sample/smiley" smiley.mrc >/dev/null)
test "$(stat -c %s "$work/smiley.mrc")" -eq $((1024 + 2 * 256 * 192)) || { echo "packaged dorvex: wrong output size" >&2; exit 1; }
echo "package ${packages[0]##*/}: $version"
