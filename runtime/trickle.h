// Trickle-up, trickle-down and upload-file handling. The application calls are
// declared in runtime/runtime.h; this header adds the timer thread's part.
#pragma once

// On "<upload_file_status/>": scans the slot directory for "zorva_ufs_" files
// and records each (logical name, status) pair they give.
void handle_upload_file_status();
