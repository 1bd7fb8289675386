// The program's own commands, read before a run starts anything: --help,
// --version, --check-job and --doctor, each only as the first argument; and
// the stop for a by-hand start in a directory that is no task slot.
#pragma once

#include <string>

// The help text (--help) and the version text (--version).
const char* help_text();
std::string version_text();

// True when the directory looks like no task slot, to a person at a
// terminal: it has neither init_data.xml nor vbox_job.xml, and standard
// input is a terminal. A client always writes init_data.xml into the slot
// before it starts the task, and a standalone run needs vbox_job.xml, so
// neither ever meets this; a script without a terminal is left to the run.
bool started_by_hand_outside_a_slot();

// Carries out the command that argv asks for, or the stop outside a slot:
// true with the exit status in status. False: run the task.
bool run_own_command(int argc, const char* const* argv, int& status);
