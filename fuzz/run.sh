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
# clang 14 reads libstdc++ 12's <expected> only when it is told that its
# concepts support is complete enough, which holds for what varnel uses.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
if clang++ --version | grep -q 'version 14\.'; then
  flags="$flags -Wno-macro-redefined -D__cpp_concepts=202002L"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARNEL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2 --target "$target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/fuzz/corpus/$target/." "$work/"
"$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$work"
