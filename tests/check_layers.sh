#!/usr/bin/env bash
# Fails when a layer includes a header of a layer that is not below it. The
# layers and their order come from the diagram in the README (its indented
# lines of the form "    driver → vm → runtime"), so the two cannot disagree:
# a layer may include itself and every layer its arrows lead to.
set -u
root=${1:-.}
declare -A below=()
edges=0
while IFS= read -r line; do
  read -r -a words <<<"${line//→/ }"
  for ((i = 0; i + 1 < ${#words[@]}; i++)); do
    below[${words[i]}]+=" ${words[i + 1]}"
    edges=$((edges + 1))
  done
done < <(grep -E '^    [a-z]+( → [a-z]+)+$' "$root/README.md")
if [ "$edges" -eq 0 ]; then
  echo "README.md has no layer diagram"
  exit 1
fi

# Every layer reachable from $1 along the arrows, $1 included.
reachable() {
  local -A seen=([$1]=1)
  local queue=("$1") layer next
  while [ ${#queue[@]} -gt 0 ]; do
    layer=${queue[0]}
    queue=("${queue[@]:1}")
    for next in ${below[$layer]:-}; do
      if [ -z "${seen[$next]:-}" ]; then
        seen[$next]=1
        queue+=("$next")
      fi
    done
  done
  echo "${!seen[@]}"
}

status=0
for layer in lib records runtime floppy hypervisor vm qemu driver; do
  [ -d "$root/$layer" ] || continue
  allowed=" $(reachable "$layer") "
  while IFS= read -r hit; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    case "$allowed" in
      *" $target "*) ;;
      *) echo "layer $layer may not include $target: $hit"; status=1 ;;
    esac
  done < <(grep -HnE '#include "[a-z_]+/' "$root/$layer"/*.h "$root/$layer"/*.cc 2>/dev/null)
done
exit $status
