// The files the driver shares with the guest: the slot's "shared" directory
// (input files copied in at start, trickle trigger files turned into
// trickle-up messages, the completion trigger), the guest's progress file, and
// the periodic "cpu_time" trickle-up.
// The guest can write anything into "shared", so nothing there is trusted:
// symbolic links are never followed, nothing there is overwritten, only
// regular files are read, never more than a bounded amount, and no open waits
// on a FIFO or device.
#pragma once

#include <string>

#include "driver/driver.h"

struct VM_JOB;

// Copies each copy_to_shared file of the slot directory into "shared" unless
// an entry of that name is already there. A copy appears only once complete.
void copy_files_to_shared(const VM_JOB& vm);

// Sends the trickle trigger files found in "shared", in the job's order, each
// as a trickle-up of its own name, and deletes each once sent. The client
// takes one trickle-up at a time, so a trigger found while it has not taken
// the last one stays for a later call (and sets trickle_trigger_waiting).
void check_trickle_triggers(DRIVER_STATE& state, const VM_JOB& vm);

// Notes when the completion trigger file first appears; true once 60 seconds
// have passed since: the job is done.
bool check_completion_trigger(DRIVER_STATE& state, const VM_JOB& vm);

// A "cpu_time" trickle-up with the elapsed time, once per trickle period. One
// that is due while the client has not taken the last trickle-up, or while a
// trigger file waits for its turn, goes out in a later call.
void send_periodic_trickle(DRIVER_STATE& state);

// Reads the guest's progress file: the last number at the start of a line in
// its final 32 bytes, clamped to [0, 1]. A file that cannot be read, or is
// not a regular file reached without a link, changes nothing.
void read_fraction_done_file(double& fraction_done, const VM_JOB& vm);
