// Turns a task's logical file name into the path to open: the client leaves
// input files in the slot directory as real files, symbolic links or one-line
// link files naming the real file. Used by the driver and the upload calls.
#pragma once

#include <string>

// The physical name of `logical` in `physical` (at most len-1 characters,
// always terminated): a symbolic link or a file that is no link file stays as
// it is; a link file's first line "<soft_link>path</soft_link>" gives path,
// trimmed and with entities decoded (it is not followed further). A name that
// names no file resolves to itself. 0, or ERR_NULL with `physical` untouched
// when logical (or physical) is null.
int zorva_resolve_filename(const char* logical, char* physical, int len);
int zorva_resolve_filename_string(const char* logical, std::string& physical);
