#!/usr/bin/env bash
# Installs the Debian packages that varnel needs to build, run and test.
# Only what is missing is installed; run as root.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libpugixml-dev libpng-dev zlib1g-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  # CPack's Debian package: dpkg-shlibdeps (dpkg-dev) finds the libraries the
  # program links, and CPack picks the files to give it with file.
  dpkg-dev file
  libsqlite3-dev
  # The metrics registry (prometheus-cpp's core library).
  prometheus-cpp-dev
  # CRC-32 of the history's payload frames.
  libisal-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # systemd for systemd-analyze, which checks the unit of the package;
  # prometheus for promtool, which checks the metrics exposition.
  packages+=(fonts-wqy-microhei curl libgtest-dev libgmock-dev libbenchmark-dev openssl chromium iproute2 wrk nginx
    systemd prometheus)
fi
missing=()
if [[ "${1:-}" == "--test" ]]; then
  # Node.js may come from another packaging that bundles npm; only install
  # Debian's when the commands are missing.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
