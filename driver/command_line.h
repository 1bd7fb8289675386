// The program's own commands, read before a run starts anything: --help
// (-h), --version (-V), --check-job and --doctor, each only as the first
// argument; the refusal of an option vmtender does not know when no client
// started it; and the stop for a by-hand start in a directory that is no
// task slot.
#pragma once

#include <string>
#include <vector>

// The help text (--help) and the version text (--version), whose first line
// gives version_number() ("7.5.26099").
const char* help_text();
std::string version_number();
std::string version_text();

// True when the directory looks like no task slot, to a person at a
// terminal: it has neither init_data.xml nor vbox_job.xml, and standard
// input is a terminal. A client always writes init_data.xml into the slot
// before it starts the task, and a standalone run needs vbox_job.xml, so
// neither ever meets this; a script without a terminal is left to the run.
bool started_by_hand_outside_a_slot();

// Why a run that no client started (no init_data.xml) must not go on: its
// first argument that begins with '-' and is neither an option of a run nor
// the value of one, said for a person ("unknown option '--checkjob' (did you
// mean --check-job?)"); "" when every argument is one a run knows. A value
// option's next argument is its value unless it begins with "--". A typo of
// a command would otherwise run the job and clean its disk image up.
std::string unknown_option_of_a_run(const std::vector<std::string>& args);

// Carries out the command that argv asks for, the refusal of an unknown
// option without a client, or the stop outside a slot: true with the exit
// status in status. False: run the task.
bool run_own_command(int argc, const char* const* argv, int& status);
