#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the program in
# Release mode in build/package and packs it with CPack (cmake/package.cmake)
# into dist/varnel_<version>_<arch>.deb. Run as root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="$root/build/package"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}"
cmake --build "$build" --target varnel
# cpack leaves its staging tree beside the package; keep that out of dist/.
stage="$build/cpack"
rm -rf "$stage"
(cd "$build" && cpack -G DEB -B "$stage")
mkdir -p "$root/dist"
for deb in "$stage"/varnel_*.deb; do
  mv -f "$deb" "$root/dist/"
  echo "package: $root/dist/$(basename "$deb")"
done
