// The slot lock: a primary process holds an exclusive lock on zorva_lockfile
// in its slot directory from start-up to exit, so that two copies of a task
// never run in one slot.
#pragma once

constexpr const char* LOCKFILE_NAME = "zorva_lockfile";
// How long start-up waits before its second and last try.
constexpr int LOCKFILE_RETRY_SECONDS = 35;

// Takes the lock; when another process holds it, prints the waiting line,
// waits LOCKFILE_RETRY_SECONDS and tries once more. 0, or the second try's
// error (ERR_OPEN, ERR_FCNTL) after printing the giving-up line.
int slot_lock_acquire();

bool slot_lock_held();

// Releases the lock and deletes the file. 0, or the release's error after
// printing it.
int slot_lock_release();
