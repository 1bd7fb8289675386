// Trickle-up, trickle-down and upload-file handling. The application calls are
// declared in runtime/runtime.h; this header adds the query that keeps one
// trickle-up from replacing another, and the timer thread's part.
#pragma once

// True while the client has not taken the last trickle-up: its announcement
// still waits, or trickle_up.xml is still in the slot. A trickle-up sent now
// would replace that one unseen, so a sender waits until this is false. An
// earlier run's trickle_up.xml that was never taken is announced again. Always
// false without a client (standalone), where nobody takes the file.
bool zorva_trickle_up_pending();

// On "<upload_file_status/>": scans the slot directory for "zorva_ufs_" files
// and records each (logical name, status) pair they give.
void handle_upload_file_status();
