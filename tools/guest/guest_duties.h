// What a guest of a vmtender task does, as the guest agent vmtender-guest
// does it: read the host's message (the init data) from the floppy mailbox,
// write files into the shared directory (progress, trickle-ups, completion),
// write log lines the host echoes into the task's log, and end the VM. The
// places are parameters, so the host's tests run these on plain files.
#pragma once

#include <string>

struct GUEST_PLACES {
  // The floppy drive the host's mailbox image is attached to (read-only to
  // the guest under QEMU).
  std::string floppy = "/dev/fd0";
  // A folder where the share is already mounted (under VirtualBox, where
  // the Guest Additions mount it, for example /media/sf_shared). Empty: the
  // share "shared" is mounted at share_mount for each write and unmounted at
  // once, as QEMU needs (it takes no snapshot while the share is mounted).
  std::string share_dir;
  std::string share_mount = "/mnt/shared";
  // Where log lines go: the console, which is the serial port QEMU records
  // as the VM log (and VirtualBox's log of the guest's console).
  std::string console = "/dev/console";
  // A folder of the guest's own for the copy of the floppy image.
  std::string scratch = "/tmp";
};

// The host's message on the floppy, once the host's control byte says one is
// waiting: true with the text, false (error says why) when there is none yet
// or the floppy cannot be read. Reading leaves the message for a later read.
bool read_host_message(const GUEST_PLACES& places, std::string& text, std::string& error);

// Writes text as the file name of the shared directory, whole or not at all
// (through a temporary file). With replace false an existing file of that
// name is left alone and the call fails with EEXIST in *code: a trickle-up
// trigger the host has not taken yet is not overwritten.
bool write_shared_file(const GUEST_PLACES& places, const std::string& name,
                       const std::string& text, bool replace, std::string& error,
                       int* code = nullptr);

// Whether the shared directory holds the file name (false also when the
// share cannot be had).
bool shared_file_exists(const GUEST_PLACES& places, const std::string& name);

// A file name a guest may write in the shared directory: a plain name, no
// folder, not "." or "..", at most 255 bytes.
bool shared_file_name_ok(const std::string& name);

// One line on the console in the form the host echoes into stderr.txt:
// "Guest Log: <prefix><text>". False when the console cannot be written.
bool guest_log(const GUEST_PLACES& places, const std::string& prefix, const std::string& text);

// Ends the VM: with an exit code through QEMU's debug-exit port (I/O port
// 0xf4), or with a power-off when exit_code is negative or the port is
// not there (under VirtualBox). Writes the file systems out first. Returns
// only when the guest may not end the VM (not root): false, error says why.
bool end_vm(const GUEST_PLACES& places, const std::string& prefix, int exit_code,
            std::string& error);
