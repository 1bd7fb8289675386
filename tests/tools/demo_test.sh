#!/usr/bin/env bash
# scripts/demo.sh refuses a wrong command line at once, saying what was
# wrong, before it builds or runs anything; and the script steps it knows by
# name are those the client stand-in lists in its --help.
#
#   demo_test.sh DEMO_SH ZORVA_CLIENT
set -uo pipefail
demo=$1 client=$2
failed=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VMTENDER_DEMO_BUILD=$work/build VMTENDER_DEMO_DIR=$work/run

# Arguments, then what the refusal must say.
check_refused() {
  local expected=$1 output status
  shift
  output=$("$demo" "$@" 2>&1)
  status=$?
  [ "$status" = 2 ] || fail "demo.sh $*: exit status $status, not 2"
  [[ $output == *"$expected"* ]] || fail "demo.sh $*: expected '$expected' in: $output"
  [ ! -e "$work/build" ] && [ ! -e "$work/run" ] || fail "demo.sh $*: built or ran something before refusing"
}
check_refused "unknown step 'frobnicate'" --at 5 frobnicate
check_refused "unknown step 'hold'" --at 5 suspend --at 10 hold
check_refused "--duration wants seconds, a number such as 40: '1h' is none" --duration 1h
check_refused "--trickle wants seconds" --trickle
check_refused "--at wants seconds" --at soon quit
check_refused "--at 5 wants a step" --at 5
check_refused "unknown argument '--fast'" --fast

# The stand-in's steps: the words of its --help between "Script steps" and
# "Run:", an argument cut to its "name:".
listed=$("$client" --help | sed -n '/^Script steps/,/^Run:/p' | sed '1d;$d' |
  sed 's/^  //; s/  .*//' | tr ' ' '\n' | sed 's/:[A-Z].*/:/' | sort)
known=$(sed -n '/^client_steps="/,/"$/p' "$demo" | sed 's/^client_steps="//; s/"$//' | tr ' ' '\n' |
  sed '/^$/d' | sort)
[ -n "$listed" ] && [ "$listed" = "$known" ] ||
  fail "demo.sh's steps differ from the client stand-in's:
$(diff <(echo "$known") <(echo "$listed"))"
exit $failed
