#!/bin/sh
# Builds the Debian package from this build tree with cpack and unpacks it.
# Usage: build_package.sh <cpack> <CPackConfig.cmake> <out dir>
# Leaves <out dir>/varnel_<version>_<arch>.deb and <out dir>/root, the
# package unpacked as dpkg would install its files. Exit 77: a tool is
# missing (scripts/install-deps.sh --test installs them).
set -eu
cpack="$1" config="$2" out="$3"

# CPack runs file on the packed files to find the programs whose libraries
# dpkg-shlibdeps lists.
for tool in dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file; do
	if ! command -v "${tool%%:*}" >/dev/null; then
		echo "skipped: ${tool%%:*} not found (package ${tool#*:})"
		exit 77
	fi
done

rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" -G DEB --config "$config" -B "$out" >"$out/cpack.log" 2>&1; then
	cat "$out/cpack.log"
	exit 1
fi
set -- "$out"/varnel_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
	echo "expected one varnel_*.deb in $out, found: $*"
	cat "$out/cpack.log"
	exit 1
fi
echo "built $1"
dpkg-deb -x "$1" "$out/root"
