#!/usr/bin/env bash
# Builds one fuzz target with clang as a libFuzzer binary (address and
# undefined sanitizers) in build/fuzz and runs it for the given seconds on a
# scratch copy of its seed corpus.
#   fuzz/run.sh <target> <seconds>
set -euo pipefail
target=${1:?usage: fuzz/run.sh <target> <seconds>}
seconds=${2:?usage: fuzz/run.sh <target> <seconds>}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
# libstdc++ 12's std::expected needs clang 16 (clang 14 cannot destroy an
# expected of a non-trivial type), and clang 16 must be told that its
# concepts support is complete, since it still reports the older level.
cxx=clang++-16
if ! command -v "$cxx" >/dev/null; then
  "$root/scripts/install-deps.sh" --test
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
flags="$flags -Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DVARNEL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2 --target "$target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/fuzz/corpus/$target/." "$work/"
"$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$work"
