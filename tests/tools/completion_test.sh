#!/usr/bin/env bash
# Bash completion of vmtender: what a Tab offers after each kind of command
# line, run against the program built here.
#
#   completion_test.sh COMPLETION_FILE VMTENDER
set -uo pipefail
completion=$1 vmtender=$2
# shellcheck source=/dev/null
source "$completion"
failed=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
touch "$work/project/vbox_job.xml" "$work/project/notes.txt"
cd "$work" || exit 1

# The words of a command line, the last one being completed; the offers,
# sorted and joined by blanks.
offers() {
  COMP_WORDS=("$vmtender" "$@")
  COMP_CWORD=$(($# ))
  _vmtender
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local expected=$1
  shift
  local got
  got=$(offers "$@")
  [ "$got" = "$expected" ] || {
    printf 'FAIL: vmtender %s<Tab>: expected "%s", got "%s"\n' "$*" "$expected" "$got" >&2
    failed=1
  }
}

check "--check-job --doctor --help --nthreads --poll-every-second --register_only --trickle --version --vmimage" ""
check "--check-job" --ch
check "--trickle" --tr
check "" --trickle ""                                     # a number follows
check "--nthreads --poll-every-second --register_only --trickle --vmimage" --trickle 60 ""
check "project" --check-job pro                           # folders, then job files
check "project/vbox_job.xml" --check-job project/
check "--nthreads" --check-job project/vbox_job.xml --n
check "qemu" --doctor q
check "--json" --doctor qemu --j                          # read from --help
check "" --version ""
exit $failed
