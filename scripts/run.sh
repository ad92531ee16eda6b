#!/usr/bin/env bash
# Installs what is missing, builds varnel in Release mode and runs it in the
# foreground (Ctrl-C stops it) in ./run, which holds config.json and run.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF
cmake --build "$root/build/release" --target varnel
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/release/src/varnel"
