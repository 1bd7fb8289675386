// Preparing a slot directory as the client does before it starts a task:
// init_data.xml from a base file with the stand-in's and the caller's
// changes, the project directory, link files and copied project files.
#pragma once

#include <string>

#include "tools/client/client_options.h"

// The init data text: the base file with shm_key, client_pid and project_dir
// set, then the caller's overrides, raw elements and removals applied.
bool build_init_data(const std::string& base, const ClientOptions& options, int shm_key,
                     int client_pid, const std::string& project_dir, std::string& out,
                     std::string& error);

// Creates the slot and project directories, removes the markers of an
// earlier run, writes init_data.xml (unless standalone, when an old one is
// removed), link files and project files. The init text is returned for later
// rewrites.
bool prepare_slot(const ClientOptions& options, const std::string& fixture, int shm_key,
                  int client_pid, std::string& init_text, std::string& error);

// Writes through a temporary file and a rename, so that a reader never sees
// half a file.
bool write_file_atomic(const std::string& path, const std::string& text);
bool read_whole_file(const std::string& path, std::string& out);
// Creates the directory and its missing parents.
bool make_dirs(const std::string& path);
// The path made absolute against the current directory (not resolved).
std::string absolute_path(const std::string& path);
