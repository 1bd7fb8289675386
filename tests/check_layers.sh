#!/usr/bin/env bash
# Fails when a layer includes a header of a layer above it.
# driver -> vm, floppy, runtime -> records -> lib
set -u
root=${1:-.}
declare -A allowed=(
  [lib]="lib"
  [records]="lib records"
  [runtime]="lib records runtime"
  [floppy]="lib floppy"
  [vm]="lib records runtime floppy vm"
  [driver]="lib records runtime floppy vm driver"
)
status=0
for layer in "${!allowed[@]}"; do
  [ -d "$root/$layer" ] || continue
  while IFS= read -r hit; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "layer $layer may not include $target: $hit"; status=1 ;;
    esac
  done < <(grep -HnE '#include "[a-z_]+/' "$root/$layer"/*.h "$root/$layer"/*.cc 2>/dev/null)
done
exit $status
