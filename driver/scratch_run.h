// A scratch directory for the commands that use VM control outside a slot
// (--check-job, --doctor): VM control writes its trace files, and creation
// its floppy image, into the current directory, and logs on standard error.
// While a SCRATCH_RUN lives, the process works in a fresh directory under
// /tmp with standard error sent to a file there; afterwards both are back
// and the directory is gone with everything in it.
#pragma once

#include <string>

class SCRATCH_RUN {
 public:
  SCRATCH_RUN();
  ~SCRATCH_RUN();
  SCRATCH_RUN(const SCRATCH_RUN&) = delete;
  SCRATCH_RUN& operator=(const SCRATCH_RUN&) = delete;

  // False when the directory could not be made or entered (nothing changed then).
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  // What was written to standard error so far.
  std::string logged() const;

 private:
  std::string dir_;
  int home_ = -1;  // the directory to go back to
  int saved_stderr_ = -1;
  bool ok_ = false;
};
