#!/bin/sh
# Checks the package that build_package.sh made: its name, files, control
# fields and maintainer scripts.
# Usage: check_contents.sh <out dir> <version>
set -eu
out="$1" version="$2"
deb="$out/varnel_${version}_$(dpkg --print-architecture).deb"
status=0
fail() {
	echo "FAIL: $*"
	status=1
}

[ -f "$deb" ] || { echo "FAIL: no $deb"; ls "$out"; exit 1; }

# The files, with their modes and owners as dpkg-deb -c lists them.
dpkg-deb -c "$deb" >"$out/contents"
for want in \
	"-rwxr-xr-x root/root .* ./usr/bin/varnel" \
	"-rw-r--r-- root/root .* ./lib/systemd/system/varnel.service" \
	"-rw-r--r-- root/root .* ./etc/default/varnel"; do
	grep -Eq -- "^$want\$" "$out/contents" || fail "no line like '$want' in dpkg-deb -c"
done
# Nothing else: no build tree, no tests.
extra="$(grep -Ev '/$' "$out/contents" |
	grep -Ev ' \./(usr/bin/varnel|lib/systemd/system/varnel\.service|etc/default/varnel)$' || true)"
[ -z "$extra" ] || fail "unexpected files: $extra"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varnel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
# dpkg-shlibdeps found the libraries the program links.
for dep in adduser libc6 libcurl4 libssl3 libpng16-16 libsqlite3-0 libisal2 libboost-json1.81.0; do
	field Depends | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $(field Depends)"
done

# The defaults file is a conffile, and the maintainer scripts are there,
# executable and valid sh.
mkdir -p "$out/control"
dpkg-deb -e "$deb" "$out/control"
[ "$(cat "$out/control/conffiles")" = /etc/default/varnel ] || fail "conffiles: $(cat "$out/control/conffiles")"
for script in postinst prerm postrm; do
	[ -x "$out/control/$script" ] || { fail "$script missing or not executable"; continue; }
	sh -n "$out/control/$script" || fail "$script is not valid sh"
done

# The defaults file is packaging/default as it stands (settings_test checks
# that it offers every variable the program reads), and sets nothing.
defaults="$out/root/etc/default/varnel"
cmp -s "$defaults" "$(dirname "$0")/../../packaging/default" ||
	fail "/etc/default/varnel differs from packaging/default"
if grep -Ev '^[[:space:]]*(#|$)' "$defaults" | grep -q .; then
	fail "/etc/default/varnel sets something by default: $(grep -Ev '^[[:space:]]*(#|$)' "$defaults")"
fi

[ "$status" -eq 0 ] && echo "package contents ok"
exit "$status"
