#!/usr/bin/env bash
# Checks a Debian package of vmtender as a host would take it: dpkg installs
# it, the program answers --version, `man vmtender` and `man vbox_job.xml`
# show their pages, and dpkg removes it again without leaving a file. It
# works in a root of its own (dpkg --root), so it needs no root rights and
# leaves the host's packages alone; a package for i386 is checked on an amd64
# host too (the program is static).
#
#   scripts/check-deb.sh PACKAGE.deb VERSION
set -euo pipefail

[ $# -eq 2 ] || { sed -n '9p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }
deb=$1 version=$2

fail() { printf 'check-deb: %s\n' "$*" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/vmtender-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_in_root() { dpkg --root="$root" --log=/dev/null --force-not-root "$@"; }

arch=$(dpkg-deb -f "$deb" Architecture)
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg_in_root --add-architecture "$arch"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"

dpkg_in_root --install "$deb" >/dev/null || fail "dpkg cannot install $deb"
"$root/usr/bin/vmtender" --version | grep -qF "vmtender $version" ||
  fail "the installed vmtender does not answer --version with $version"
[ -x "$root/usr/libexec/vmtender/guest/vmtender-guest" ] || fail "the guest agent is not installed"
for page in vmtender vbox_job.xml; do
  MANPATH=$root/usr/share/man MANWIDTH=80 man "$page" 2>/dev/null | grep -q "^NAME" ||
    fail "man $page shows no page after the install"
done
for doc in README.md job-file.md writing-a-guest.md LICENSE copyright; do
  [ -f "$root/usr/share/doc/vmtender/$doc" ] || fail "$doc is not installed"
done

dpkg_in_root --purge vmtender >/dev/null || fail "dpkg cannot remove vmtender"
left=$(find "$root" -mindepth 1 -path "$root/var" -prune -o -print)
[ -z "$left" ] || fail "files left after the removal: $left"
