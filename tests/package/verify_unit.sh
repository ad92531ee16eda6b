#!/bin/sh
# Runs systemd-analyze verify on the unit as the package installs it.
# Usage: verify_unit.sh <out dir>
#
# systemd-analyze reads the unit from a throwaway root (--root) that holds
# the unpacked package, so ExecStart's /usr/bin/varnel is found, plus a copy
# of this machine's system units (sysinit.target, multi-user.target and the
# rest), which the unit's dependencies are resolved against. It needs no
# running systemd. It reports most mistakes (an unknown key, a value it
# cannot parse) as warnings and still exits 0, so any output fails the test.
set -eu
out="$1"
if ! command -v systemd-analyze >/dev/null; then
	echo "skipped: systemd-analyze not found (package systemd)"
	exit 77
fi
units=/lib/systemd/system
[ -d /usr/lib/systemd/system ] && units=/usr/lib/systemd/system
root="$out/verify-root"
rm -rf "$root"
mkdir -p "$root/usr/lib/systemd/system"
cp -a "$out/root/." "$root/"
find "$units" -maxdepth 1 \( -type f -o -type l \) ! -name 'varnel*' -exec cp -P {} "$root/usr/lib/systemd/system/" \;
cp -a "$units/"*.wants "$root/usr/lib/systemd/system/" 2>/dev/null || true

log="$out/verify.log"
rc=0
SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no --root="$root" /lib/systemd/system/varnel.service >"$log" 2>&1 || rc=$?
cat "$log"
if [ "$rc" -ne 0 ] || [ -s "$log" ]; then
	echo "FAIL: systemd-analyze verify exited $rc with the output above"
	exit 1
fi
echo "systemd-analyze verify: no complaints"
