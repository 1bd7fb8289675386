#!/usr/bin/env bash
# Packs the release files from built Release trees and checks each one: a
# static vmtender per tree, copied to dist/vmtender-<version>-<arch>-linux.
# `make dist` builds the trees (build/release for x86_64, build/i686 for i686)
# and runs this; README.md ("Release files and installing") explains it.
#
#   scripts/dist.sh TREE...
#
# Each file must need nothing at run time beyond the kernel (no program
# interpreter, no shared library), be built for its tree's processor, answer
# --version with the project's version and licence, and run a short job to
# its end under the stand-ins installed from the first tree (cmake
# --install): the host's, as a 64-bit client runs a 32-bit task, so that the
# client and the task share the segment across word sizes.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$repo/dist
[ $# -gt 0 ] || { sed -n '7p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }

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
for tree in "$@"; do
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$version" ] || fail "$tree is no configured build tree"
  program=$tree/driver/vmtender
  [ -x "$program" ] || fail "$program is not built"
  arch=$(arch_of "$program") || fail "$program is for no processor a release is made for"
  file=$out/vmtender-$version-$arch-linux
  # Checked under a name of its own: a file that fails is never left as a release.
  candidate=$work/vmtender-$arch
  cp "$program" "$candidate"
  check_static "$candidate"
  check_version "$candidate" "$version"
  check_short_job "$candidate" "$version" "$arch"
  cp "$candidate" "$file.tmp" && mv "$file.tmp" "$file"
  printf '%s  %s bytes  static, --version and a short job checked\n' \
    "${file#"$repo"/}" "$(stat -c %s "$file")"
done
