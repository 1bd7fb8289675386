// The text of each of the system's result codes, for log messages; used by
// every layer when it prints a failure.
#pragma once

// The constant text of a code in the table. For any other code, "Error %d"
// with the code, in a buffer of the calling thread that stays valid until that
// thread's next call with a code outside the table.
const char* error_text(int code);
