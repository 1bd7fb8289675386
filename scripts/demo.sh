#!/usr/bin/env bash
# Runs one VM task end to end: builds vmtender, prepares a slot with a short
# sample job, runs vmtender under the ZORVA client stand-in and ends with a
# summary of how the task ended. With QEMU installed the VM is the real test
# guest (tools/guest/) under QEMU; otherwise the VBoxManage stand-in plays
# VirtualBox. `make demo` runs this; README.md ("Running a VM task") explains it.
#
#   scripts/demo.sh [--again] [--duration S] [--trickle S] [--at S STEP]...
#
#   --again        run the task again in the slot of the last run (after a
#                  quit, an interrupt or a temporary exit), as a client does
#   --duration S   the job's duration in seconds (default 40)
#   --trickle S    period of vmtender's trickle-up messages (default 15; 0: none)
#   --at S STEP    a client step S seconds after the start, as the client
#                  stand-in takes it: suspend, resume, quit, abort, reread, ...
#
# Environment:
#   VMTENDER_DEMO_HYPERVISOR  qemu: the test guest under QEMU; virtualbox:
#                           VirtualBox, or its stand-in (below). Unset: qemu when
#                           qemu-system-x86_64 and qemu-img are on PATH and the
#                           guest's disk can be built (from Debian's packages),
#                           unless one of the two next settings asks for
#                           VirtualBox; else virtualbox.
#   VMTENDER_DEMO_STANDINS  1: the VBoxManage stand-in; 0: the VirtualBox
#                           installed on PATH. Unset: VirtualBox when it is on
#                           PATH and VMTENDER_DEMO_IMAGE names a disk image,
#                           else the stand-in.
#   VMTENDER_DEMO_IMAGE     a bootable disk image (.vdi) for real VirtualBox;
#                           copied into the slot, since the task's clean-up
#                           deletes the disk it ran on
#   VMTENDER_DEMO_OSTYPE    its VirtualBox guest OS type (default Linux26)
#   VMTENDER_DEMO_DIR       where the run goes (default demo-run/ in the tree)
#   VMTENDER_DEMO_BUILD     the build tree (default build/release)
#   JOBS                    parallel build jobs (default: the processor count)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
run_dir=${VMTENDER_DEMO_DIR:-$repo/demo-run}
build=${VMTENDER_DEMO_BUILD:-$repo/build/release}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

again=0
duration=40
trickle=15
steps=()
# The help is the comment block at the top, from the usage line to its end.
help_text() { awk '/^#   scripts\/demo.sh / { on = 1 } on && !/^#/ { exit } on { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; }
# A wrong command line: what was wrong, before anything is built or run.
refuse() { printf 'demo: %s\n(scripts/demo.sh --help lists the options)\n' "$*" >&2; exit 2; }
is_number() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }
# The client stand-in's script steps, as its --help lists them (a name, or a
# name: and an argument); tests/tools/demo_test.sh keeps the two lists the
# same. A step is refused by its name here, before anything is built; the
# stand-in checks its argument once it is built.
client_steps="suspend resume quit abort network_available reread control: set:
  heartbeat:off heartbeat:on suspend_network resume_network trickle_down: upload_status: signal:"
known_step() {
  local known
  for known in $client_steps; do
    case $known in
      *:) [[ $1 == "$known"?* ]] && return 0 ;;
      *) [ "$1" = "$known" ] && return 0 ;;
    esac
  done
  return 1
}
# The value of an option that takes seconds.
seconds_of() { [ $# -ge 2 ] && is_number "$2" || refuse "$1 wants seconds, a number such as 40: '${2-}' is none"; }
while [ $# -gt 0 ]; do
  case $1 in
    --again) again=1; shift ;;
    --duration) seconds_of "$@"; duration=$2; shift 2 ;;
    --trickle) seconds_of "$@"; trickle=$2; shift 2 ;;
    --at)
      seconds_of "$@"
      [ $# -ge 3 ] || refuse "--at $2 wants a step after the seconds"
      known_step "$3" || refuse "--at $2: unknown step '$3'; the client stand-in takes" $client_steps \
        "(tools/client/README.md)"
      steps+=(--at "$2" "$3"); shift 3 ;;
    -h|--help) help_text; exit 0 ;;
    *) refuse "unknown argument '$1'" ;;
  esac
done

say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# --- Which hypervisor --------------------------------------------------------
# --again keeps the hypervisor of the run it continues.
if [ "$again" = 1 ] && [ -f "$run_dir/hypervisor" ]; then
  hypervisor=$(cat "$run_dir/hypervisor"); hypervisor_why="the run it continues used it"
else
  case ${VMTENDER_DEMO_HYPERVISOR:-} in
    qemu|virtualbox) hypervisor=$VMTENDER_DEMO_HYPERVISOR; hypervisor_why="VMTENDER_DEMO_HYPERVISOR=$hypervisor" ;;
    '') if [ -n "${VMTENDER_DEMO_STANDINS:-}${VMTENDER_DEMO_IMAGE:-}" ]; then
          hypervisor=virtualbox; hypervisor_why="VirtualBox asked for by VMTENDER_DEMO_STANDINS or VMTENDER_DEMO_IMAGE"
        else
          hypervisor=auto
        fi ;;
    *) fail "VMTENDER_DEMO_HYPERVISOR must be qemu or virtualbox" ;;
  esac
fi

# --- Which VirtualBox ------------------------------------------------------
real_vbox=$(command -v VBoxManage || true)
image=${VMTENDER_DEMO_IMAGE:-}
case ${VMTENDER_DEMO_STANDINS:-} in
  1) standins=1; why="VMTENDER_DEMO_STANDINS=1" ;;
  0) standins=0; why="VMTENDER_DEMO_STANDINS=0"
     [ -n "$real_vbox" ] || fail "VMTENDER_DEMO_STANDINS=0 but no VBoxManage is on PATH"
     [ -n "$image" ] && [ -f "$image" ] ||
       fail "real VirtualBox needs a bootable disk image: set VMTENDER_DEMO_IMAGE=/path/to/image.vdi" ;;
  '') if [ -n "$real_vbox" ] && [ -n "$image" ]; then
        standins=0; why="VirtualBox found at $real_vbox and VMTENDER_DEMO_IMAGE set"
      elif [ -n "$real_vbox" ]; then
        standins=1; why="VirtualBox found, but no VMTENDER_DEMO_IMAGE to run"
      else
        standins=1; why="no VBoxManage on PATH"
      fi ;;
  *) fail "VMTENDER_DEMO_STANDINS must be 1 or 0" ;;
esac

# --- Build -----------------------------------------------------------------
"$repo/scripts/install-deps.sh" || fail "cannot install the build tools"
say "== building vmtender and the stand-ins (Release, $build)"
mkdir -p "$build" || fail "cannot create $build"
build_log=$build/demo-build.log
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j "$jobs" --target vmtender zorva_client vboxmanage_program; } \
     >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  fail "the build failed (whole output in $build_log)"
fi
vmtender=$build/driver/vmtender
client=$build/tools/client/zorva_client
standin=$build/tools/vboxmanage/VBoxManage

# QEMU's VM is the test guest: its disk is built once per build tree.
guest_disk=$build/guest/guest.vdi
build_guest() {
  cmake --build "$build" -j "$jobs" --target guest_agent >>"$build_log" 2>&1 &&
    "$repo/tools/guest/build_guest.sh" "$build/guest" "$build/tools/guest/vmtender-guest" >>"$build_log" 2>&1
}
if [ "$hypervisor" != virtualbox ]; then
  qemu_missing=""
  command -v qemu-system-x86_64 >/dev/null || qemu_missing="no qemu-system-x86_64 on PATH"
  command -v qemu-img >/dev/null || qemu_missing="no qemu-img on PATH"
  if [ -z "$qemu_missing" ]; then
    say "== building the test guest's disk ($guest_disk)"
    build_guest || qemu_missing="the guest's disk could not be built ($(tail -n 1 "$build_log"))"
  fi
  if [ -z "$qemu_missing" ]; then
    [ "$hypervisor" = auto ] && hypervisor_why="QEMU is installed"
    hypervisor=qemu
  elif [ "$hypervisor" = qemu ]; then
    fail "VMTENDER_DEMO_HYPERVISOR=qemu, but $qemu_missing"
  else
    hypervisor=virtualbox; hypervisor_why="$qemu_missing"
  fi
fi

# The client stand-in checks the script steps' arguments as it reads its
# command line; with --help after them it stops there, so a wrong argument is
# refused here, before an earlier demo's folder is replaced.
if [ ${#steps[@]} -gt 0 ] && ! step_error=$("$client" "${steps[@]}" --help 2>&1 >/dev/null); then
  fail "$(printf '%s\n' "$step_error" | head -n 1 | sed 's/^zorva_client: //') (the steps are in tools/client/README.md)"
fi

# --- The slot --------------------------------------------------------------
slot=$run_dir/slot
project=$run_dir/project
vbox_home=$run_dir/virtualbox
bin=$run_dir/bin
record=$run_dir/client.jsonl
outcome_file=$run_dir/outcome
vbm() { PATH=$bin:$PATH VBOX_USER_HOME=$vbox_home VBoxManage -q "$@"; }
# The QEMU processes of the slot's VMs that still run, by their pid files.
qemu_running() {
  local pid_file pid
  for pid_file in "$slot"/zorva_*/qemu.pid; do
    [ -f "$pid_file" ] || continue
    pid=$(cat "$pid_file" 2>/dev/null)
    [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$pid_file" && echo "$pid"
  done
}
# Powers off every VM still running in the demo's VirtualBox user home, and
# every QEMU VM of the slot.
power_off_all() {
  local uuid pid
  for pid in $(qemu_running); do kill "$pid" 2>/dev/null; done
  [ -x "$bin/VBoxManage" ] || return 0
  vbm list runningvms 2>/dev/null | sed -n 's/.*{\(.*\)}$/\1/p' | while read -r uuid; do
    vbm controlvm "$uuid" poweroff >/dev/null 2>&1
  done
}
if [ "$again" = 1 ]; then
  [ -d "$slot" ] && [ -f "$project/vbox_job.xml" ] || fail "no earlier run in $run_dir; run it first without --again"
  [ "$(cat "$outcome_file" 2>/dev/null)" = finished ] &&
    fail "the task in $slot has finished; start a new one without --again"
else
  # Only a folder of an earlier demo (or an empty one) is replaced.
  if [ -d "$run_dir" ] && [ -n "$(ls -A "$run_dir")" ] && [ ! -f "$run_dir/duration" ]; then
    fail "$run_dir is not empty and not a demo folder; set VMTENDER_DEMO_DIR to another place"
  fi
  power_off_all  # a VM a killed earlier demo left running
  rm -rf "$run_dir"
  mkdir -p "$slot" "$project" "$vbox_home" "$bin" || fail "cannot create $run_dir"
  ostype=${VMTENDER_DEMO_OSTYPE:-Linux26}
  # The job: a fixed duration, a checkpoint at least every 10 s of job time;
  # under QEMU the guest also reads its init data from the floppy and sends a
  # trickle-up through the shared directory.
  qemu_elements=""
  if [ "$hypervisor" = qemu ]; then
    qemu_elements="
  <hypervisor>qemu</hypervisor>
  <enable_floppyio/>
  <enable_shared_directory/>
  <trickle_trigger_file>guest_trickle</trickle_trigger_file>"
  fi
  cat >"$project/vbox_job.xml" <<EOF
<vbox_job>$qemu_elements
  <os_name>$ostype</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>$duration</job_duration>
  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>
</vbox_job>
EOF
  printf '%s\n' "$duration" >"$run_dir/duration"
  printf '%s\n' "$hypervisor" >"$run_dir/hypervisor"
fi
duration=$(cat "$run_dir/duration" 2>/dev/null || echo "$duration")
if [ "$standins" = 1 ]; then
  ln -sfn "$standin" "$bin/VBoxManage"
else
  ln -sfn "$real_vbox" "$bin/VBoxManage"
fi
if [ ! -e "$slot/vm_image.vdi" ]; then
  if [ "$hypervisor" = qemu ]; then
    cp "$guest_disk" "$slot/vm_image.vdi" || fail "cannot copy $guest_disk"
  elif [ "$standins" = 1 ]; then
    head -c 1048576 /dev/zero >"$slot/vm_image.vdi"  # the stand-in never reads it
  else
    cp --reflink=auto "$image" "$slot/vm_image.vdi" || fail "cannot copy $image"
  fi
  # The image's time stamp seeds the random delay before the first checkpoint;
  # dated at the epoch it gives a fixed seed, so the demo's short job sees one.
  touch -d @0 "$slot/vm_image.vdi"
fi

# --- Clean-up, also on Ctrl-C ------------------------------------------------
interrupted=0
trap 'interrupted=1' INT TERM
trap power_off_all EXIT

# --- Run -------------------------------------------------------------------
args=()
[ "$trickle" != 0 ] && args+=(--trickle "$trickle")
limit=$(awk -v d="$duration" 'BEGIN { print int(d + 180) }')
client_args=()
if [ "$hypervisor" = qemu ]; then
  used="QEMU with the test guest ($hypervisor_why; VMTENDER_DEMO_HYPERVISOR=virtualbox for VirtualBox)"
  # The guest's instructions ride in the project preferences of the init
  # data; one CPU without a cap keeps the emulated guest quick.
  client_args=(--init-xml "project_preferences=<guest_agent>trickle=guest_trickle trickle_after=5</guest_agent>"
               --init-xml "global_preferences=<cpu_usage_limit>100</cpu_usage_limit>"
               --init-override ncpus=1)
elif [ "$standins" = 1 ]; then
  used="VBoxManage stand-in ($why${hypervisor_why:+; $hypervisor_why})"
else
  used="VirtualBox $real_vbox ($why)"
fi
say "== running the task: a job of $duration s, $used"
say "   slot $slot"
start=$(date +%s.%N)
PATH=$bin:$PATH VBOX_USER_HOME=$vbox_home "$client" \
  --slot "$slot" --project "$project" \
  --link vbox_job.xml=../project/vbox_job.xml \
  --init-override checkpoint_period=10 ${client_args[@]+"${client_args[@]}"} \
  --record "$record" --task-output "$run_dir/vmtender-output.txt" \
  --limit "$limit" ${steps[@]+"${steps[@]}"} \
  -- "$vmtender" ${args[@]+"${args[@]}"}
status=$?
end=$(date +%s.%N)
trap - INT TERM
power_off_all

# --- Summary ---------------------------------------------------------------
log=$slot/stderr.txt
# stderr.txt keeps every run of the task; this run's part begins at its banner.
this_run=$(awk '/vmtender \([0-9.]*\): starting/ { n = NR } END { print n + 0 }' "$log" 2>/dev/null)
run_log() { tail -n "+${this_run:-1}" "$log" 2>/dev/null; }
finish_code=$(run_log | sed -n 's/.*called zorva_finish(\(-\{0,1\}[0-9]*\)).*/\1/p' | tail -1)
outcome=finished
# A Ctrl-C reaches the client stand-in too, which ends the task and exits by
# itself: the shell then runs no trap, but the record says so.
grep -q '"event":"end_task","reason":"interrupted"' "$record" 2>/dev/null && interrupted=1
# Why the task exited temporarily: the marker's reason, else what the log
# said as the task put the VM away (a quit, a lost client, a signal).
put_away_reason() {
  run_log | sed -n "s/^.*([0-9]*): \(.*\): powering off the VM, which is kept for the task's next run\.$/\1/p" | tail -1
}
if [ "$interrupted" = 1 ]; then
  outcome=interrupted
  reason=$(put_away_reason)
  meaning="interrupted (${reason:-Ctrl-C}): the client stand-in stopped vmtender and the demo powered
          the VM off; it stays registered, so 'scripts/demo.sh --again' continues the task"
elif [ -f "$slot/zorva_temporary_exit" ]; then
  outcome=temporary
  delay=$(sed -n 1p "$slot/zorva_temporary_exit")
  reason=$(sed -n 2p "$slot/zorva_temporary_exit")
  [ -n "$reason" ] || reason=$(put_away_reason)
  meaning="temporary exit: the client runs the task again after ${delay:-?} s (${reason:-no reason given});
          the VM stays registered: 'scripts/demo.sh --again' restarts the task now"
elif [ "$status" = 0 ] && [ -f "$slot/zorva_finish_called" ]; then
  meaning="done: the job ran its time, the VM was removed"
else
  case $status in
    124) meaning="the client stand-in ended the task at its time limit of $limit s" ;;
    193) meaning="vmtender crashed; the stack trace is in the log" ;;
    194) meaning="aborted: by the client, or the VM stopped before its time" ;;
    197) meaning="the job's time was already used up when it started" ;;
    205) meaning="the guest ran out of memory" ;;
    *) if [ -n "$finish_code" ] && [ "$finish_code" -lt 0 ]; then
         meaning="failed with error $finish_code (the log says why)"
       elif [ "$status" -gt 128 ] && [ -z "$finish_code" ]; then
         meaning="ended by signal $((status - 128))"
       else
         meaning="the VM ended with exit code $status"
       fi ;;
  esac
fi
printf '%s\n' "$outcome" >"$outcome_file"
last_cpu=$(grep -o '"current_cpu_time":[0-9.e+-]*' "$record" 2>/dev/null | tail -1 | cut -d: -f2)
fraction=$(grep -o '"fraction_done":[0-9.e+-]*' "$record" 2>/dev/null | tail -1 | cut -d: -f2)
checkpoints=$(run_log | grep -c 'Checkpoint completed\.')
trickles=$(grep -c '"event":"trickle_up"' "$record" 2>/dev/null)
if [ "$hypervisor" = qemu ]; then
  left=$(qemu_running | wc -l)
  registered=$(ls -d "$slot"/zorva_*/ 2>/dev/null | wc -l)
else
  left=$(vbm list runningvms 2>/dev/null | wc -l)
  registered=$(vbm list vms 2>/dev/null | wc -l)
fi

say ""
say "== summary"
printf '   exit status   %s: %s\n' "$status" "$meaning"
awk -v s="$start" -v e="$end" -v d="$duration" -v c="${last_cpu:-0}" -v f="${fraction:-0}" 'BEGIN {
  printf "   elapsed       %.1f s wall time; job time %.0f of %s s (%.0f %% done)\n", e - s, f * d, d, f * 100
  printf "   CPU time      %.2f s (the VM, as reported to the client)\n", c }'
printf '   checkpoints   %s taken, trickle-ups %s sent\n' "${checkpoints:-0}" "${trickles:-0}"
printf '   VMs           %s running, %s registered\n' "$left" "$registered"
printf '   hypervisor    %s\n' "$used"
printf '   log           %s\n' "$log"
printf '   slot          %s\n' "$slot"
printf '   client record %s\n' "$record"
[ "$interrupted" = 1 ] && exit 130
exit "$status"
