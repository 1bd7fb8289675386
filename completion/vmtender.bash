# Bash completion of vmtender: its four commands, the options of a run, the
# job file of --check-job, the hypervisor of --doctor and the options of
# --check-job and --doctor.
# Options that only a command takes are read from the program's own --help,
# so that a newer vmtender completes what it knows.

_vmtender_help_options() {
  "$1" --help 2>/dev/null | grep -o -- '--[a-z][a-z_-]*' | sort -u
}

_vmtender() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]}
  local commands="--check-job --doctor --help --version"
  local run_options="--trickle --nthreads --vmimage --register_only --poll-every-second"
  COMPREPLY=()

  case $prev in
    --trickle | --nthreads | --vmimage) return 0 ;;  # a number
  esac
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands $run_options" -- "$cur")
    return 0
  fi

  # The options of the commands: what --help names beyond the commands and
  # the run's own options.
  local own="" option
  for option in $(_vmtender_help_options "$program"); do
    case " $commands $run_options " in
      *" $option "*) ;;
      *) own="$own $option" ;;
    esac
  done

  case ${COMP_WORDS[1]} in
    --help | --version) ;;
    --check-job)
      if [ "$COMP_CWORD" -eq 2 ] && [[ $cur != -* ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -o plusdirs -f -X '!*.xml' -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "--vmimage --nthreads $own" -- "$cur")
      fi
      ;;
    --doctor)
      # A hypervisor may be named first.
      local hypervisors=""
      [ "$COMP_CWORD" -eq 2 ] && hypervisors="virtualbox qemu"
      mapfile -t COMPREPLY < <(compgen -W "$hypervisors $own" -- "$cur")
      ;;
    *)
      mapfile -t COMPREPLY < <(compgen -W "$run_options" -- "$cur")
      ;;
  esac
  return 0
}

complete -F _vmtender vmtender
