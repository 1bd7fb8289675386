// The text and the name of each of the system's result codes, and of the
// VirtualBox result codes VBoxManage reports, for log messages; used by every
// layer when it prints a failure.
#pragma once

#include <string>

// The constant text of a code in the table. For any other code, "Error %d"
// with the code, in a buffer of the calling thread that stays valid until that
// thread's next call with a code outside the table.
const char* error_text(int code);

// The symbolic name of a code: the system's own ("ERR_FOPEN") or a VirtualBox
// or COM result code ("VBOX_E_INVALID_OBJECT_STATE" for 0x80BB0007); null for
// a code without a name.
const char* error_code_name(int code);

// A code as a log shows it: the signed decimal number, followed by its name in
// parentheses when it has one: "-2135228409 (VBOX_E_INVALID_OBJECT_STATE)".
std::string describe_code(int code);
