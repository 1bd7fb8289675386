#!/bin/sh
# A guest's job written with vmtender-guest, as docs/writing-a-guest.md shows
# it: it reads the task's init data from the floppy, logs what it got,
# reports its progress, sends a trickle-up and ends the VM with an exit code.
# The test guest runs it when told to (guest_job=1); its job file names the
# progress file "progress" and the trickle trigger "guest_job_trickle".
g=vmtender-guest

# The host writes the floppy once the VM is online.
if ! $g init-data --wait 60 --output /tmp/init_data.xml; then
  $g log "guest job: no init data"
  $g exit 1
fi
$g log "guest job: init data of $(wc -c </tmp/init_data.xml) bytes, md5 $(md5sum </tmp/init_data.xml | cut -d' ' -f1)"

# The work, in steps; each step's end is the fraction done.
for fraction in 0.25 0.5 0.75 1; do
  sleep 1
  $g progress "$fraction" progress
done

# A message to the project, whole: the host sends it as it is.
echo "steps done: 4" | $g trickle guest_job_trickle --wait 60
$g log "guest job: done"
$g exit 3
