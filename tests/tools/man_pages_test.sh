#!/usr/bin/env bash
# The man pages as built: both render without a warning, vmtender(1) names
# every command and option that --help names (and no other), and
# vbox_job.xml(5) has every element that docs/job-file.md describes.
#
#   man_pages_test.sh VMTENDER MAN_DIR JOB_FILE_MD
set -euo pipefail
vmtender=$1 man_dir=$2 job_file_md=$3
failed=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; }

for page in "$man_dir/vmtender.1" "$man_dir/vbox_job.xml.5"; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff cannot render $page"
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# Options as the text shows them: roff writes a dash as \-.
options_of_help=$("$vmtender" --help | grep -o -- '--[a-z][a-z_-]*' | sort -u)
options_of_page=$(sed 's/\\-/-/g' "$man_dir/vmtender.1" | grep -v '^\.\\"' |
  grep -o -- '--[a-z][a-z_-]*' | sort -u)
[ "$options_of_help" = "$options_of_page" ] ||
  fail "vmtender(1) and --help name different options:
$(diff <(echo "$options_of_help") <(echo "$options_of_page") | sed -n 's/^</  only in --help:/p; s/^>/  only in the page:/p')"

# Every element of the document's tables (a first cell in backticks) is the
# tag of a paragraph of the page.
tags=$(grep -A1 '^\.TP' "$man_dir/vbox_job.xml.5" | grep -v '^\.TP')
for element in $(sed -n 's/^| `\([a-z_]*\)` |.*/\1/p' "$job_file_md"); do
  grep -qxF "\\fB$element\\fR" <<<"$tags" || fail "vbox_job.xml(5) lacks the element $element"
done
count=$(sed -n 's/^| `\([a-z_]*\)` |.*/\1/p' "$job_file_md" | wc -l)
[ "$count" -ge 20 ] || fail "only $count elements found in $job_file_md: is its table's form still | \`name\` |?"
exit $failed
