// The files the driver shares with the guest: the slot's "shared" directory
// (input files copied in at start, trickle trigger files turned into
// trickle-up messages, the completion trigger), the guest's progress file, and
// the periodic "cpu_time" trickle-up.
// The guest can write anything into "shared", so nothing there is trusted:
// symbolic links are never followed and nothing there is overwritten.
#pragma once

#include <string>

#include "driver/driver.h"

class VM_CONTROL;

// Copies each copy_to_shared file of the slot directory into "shared" unless
// an entry of that name is already there.
void copy_files_to_shared(const VM_CONTROL& vm);

// Sends the first trickle trigger file found in "shared" as a trickle-up of
// its own name and deletes it; later ones are sent by later calls, one a call,
// so that none replaces another before the client took it.
void check_trickle_triggers(const VM_CONTROL& vm);

// Notes when the completion trigger file first appears; once 60 seconds have
// passed since, removes the VM and finishes the task with 0.
void check_completion_trigger(DRIVER_STATE& state, VM_CONTROL& vm);

// A "cpu_time" trickle-up with the elapsed time, once per trickle period.
void send_periodic_trickle(DRIVER_STATE& state);

// Reads the guest's progress file: the last number at the start of a line in
// its final 32 bytes, clamped to [0, 1]. An unreadable file changes nothing.
void read_fraction_done_file(double& fraction_done, const VM_CONTROL& vm);

