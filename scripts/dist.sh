#!/usr/bin/env bash
# Packs the release files from built Release trees and checks each one. For
# each tree (build/release for x86_64, build/i686 for i686), in dist/:
#   vmtender-<version>-<arch>-linux          the static program, stripped
#   vmtender-<version>-<arch>-linux.tar.gz   what `cmake --install` installs of
#                                            the component vmtender: the program,
#                                            the guest agent vmtender-guest, the
#                                            man pages, the documents, the
#                                            licence and bash completion
#   vmtender_<version>_<debian arch>.deb     the Debian package (cpack -G DEB)
# and SHA256SUMS of them all. `make dist` builds the trees and runs this;
# README.md ("Release files and installing") explains it.
#
#   scripts/dist.sh TREE...
#
# Each program must need nothing at run time beyond the kernel (no program
# interpreter, no shared library), be built for its tree's processor, answer
# --version with the project's version and licence, and run a short job to
# its end under the stand-ins installed from the first tree (cmake
# --install): the host's, as a 64-bit client runs a 32-bit task, so that the
# client and the task share the segment across word sizes. The guest agent
# must be static too, for the same processor, and answer --help. Each Debian
# package must install and remove cleanly (scripts/check-deb.sh).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$repo/dist
[ $# -gt 0 ] || { sed -n '13p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }

fail() { printf 'dist: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vmtender-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The processor a program is for, as release files name it.
arch_of() {
  case $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') in
    "Intel 80386") echo i686 ;;
    "Advanced Micro Devices X86-64") echo x86_64 ;;
    *) return 1 ;;
  esac
}

# The checks run on a copy; their messages name the program of the tree ($program).
check_static() {
  local file=$1 headers dynamic
  headers=$(readelf -lW "$file") && dynamic=$(readelf -dW "$file") || fail "readelf cannot read $program"
  [[ $headers != *INTERP* ]] || fail "$program asks for a program interpreter: it is not static"
  [[ $dynamic != *"(NEEDED)"* ]] ||
    fail "$program needs shared libraries: $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')"
}

check_version() {
  local file=$1 version=$2 text
  text=$(cd "$work" && timeout 60 "$file" --version) || fail "$program --version failed"
  grep -qF "vmtender $version" <<<"$text" || fail "$program --version does not give $version: $text"
  grep -qF "Apache License, Version 2.0" <<<"$text" || fail "$program --version names no licence: $text"
}

standins=$work/install/libexec/vmtender/stand-ins

# A job of two seconds in a fresh slot under the stand-ins: it must finish
# with status 0 and the finish marker, and the client must have seen its
# status reach the whole job.
check_short_job() {
  local file=$1 version=$2 run=$work/run-$3
  mkdir -p "$run/slot" "$run/project" "$run/virtualbox"
  cat >"$run/project/vbox_job.xml" <<'EOF'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>2</job_duration>
</vbox_job>
EOF
  head -c 1048576 /dev/zero >"$run/slot/vm_image.vdi"
  local status=0
  PATH=$standins:$PATH VBOX_USER_HOME=$run/virtualbox "$standins/zorva_client" \
    --slot "$run/slot" --project "$run/project" --link vbox_job.xml=../project/vbox_job.xml \
    --record "$run/client.jsonl" --task-output "$run/output.txt" --limit 120 -- "$file" ||
    status=$?
  if [ "$status" != 0 ] || [ ! -f "$run/slot/zorva_finish_called" ] ||
    ! grep -qF "vmtender ($version): starting" "$run/slot/stderr.txt" ||
    ! grep -q '"event":"exit".*"fraction_done":1,' "$run/client.jsonl"; then
    tail -n 40 "$run/slot/stderr.txt" >&2 || true
    fail "$program did not run a short job to its end under the stand-ins (status $status)"
  fi
}

cmake --install "$1" --prefix "$work/install" --component stand-ins >/dev/null ||
  fail "cannot install the stand-ins of $1"
mkdir -p "$out"
released=()
for tree in "$@"; do
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$version" ] || fail "$tree is no configured build tree"
  program=$tree/driver/vmtender
  [ -x "$program" ] || fail "$program is not built"
  arch=$(arch_of "$program") || fail "$program is for no processor a release is made for"
  name=vmtender-$version-$arch-linux
  # Checked as installed, stripped, under a folder of its own: a file that
  # fails is never left as a release.
  stage=$work/$name
  cmake --install "$tree" --component vmtender --prefix "$stage" --strip >/dev/null ||
    fail "cannot install the component vmtender of $tree"
  candidate=$stage/bin/vmtender
  check_static "$candidate"
  check_version "$candidate" "$version"
  check_short_job "$candidate" "$version" "$arch"
  guest=$stage/libexec/vmtender/guest/vmtender-guest
  program=$tree/tools/guest/vmtender-guest
  [ -x "$guest" ] || fail "the guest agent vmtender-guest of $tree is not installed"
  check_static "$guest"
  [ "$(arch_of "$guest")" = "$arch" ] || fail "$program is not for $arch"
  "$guest" --help | grep -q "^Usage: vmtender-guest" || fail "$program --help does not say its usage"
  program=$tree/driver/vmtender
  tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner -czf "$work/$name.tar.gz" "$name"
  (cd "$tree" && cpack -G DEB -B "$work/deb-$arch" >/dev/null) || fail "cpack cannot make the Debian package of $tree"
  deb=$(ls "$work/deb-$arch"/*.deb)
  "$repo/scripts/check-deb.sh" "$deb" "$version" || fail "the Debian package of $tree does not install and remove cleanly"
  for made in "$candidate:$name" "$work/$name.tar.gz:$name.tar.gz" "$deb:$(basename "$deb")"; do
    cp "${made%%:*}" "$out/${made#*:}.tmp" && mv "$out/${made#*:}.tmp" "$out/${made#*:}"
    released+=("${made#*:}")
  done
  printf 'dist/%s  %s bytes  static, stripped, --version and a short job checked\n' \
    "$name" "$(stat -c %s "$out/$name")"
  printf 'dist/%s, dist/%s  installed and removed with dpkg\n' "$name.tar.gz" "$(basename "$deb")"
done
(cd "$out" && sha256sum "${released[@]}" >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)
printf 'dist/SHA256SUMS  %s files\n' "${#released[@]}"
