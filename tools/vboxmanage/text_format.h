// Texts the VBoxManage stand-in prints and writes: VirtualBox-style error
// reports, progress bars, UUIDs, time stamps, and the quoting used in the call
// log. Used by every command handler and by the VM process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboxstandin {

// VirtualBox result codes the stand-in reports, with their names.
struct ResultCode {
  const char* name;
  uint32_t value;
};
constexpr ResultCode E_FAIL_CODE{"E_FAIL", 0x80004005u};
constexpr ResultCode E_INVALIDARG_CODE{"E_INVALIDARG", 0x80070057u};
constexpr ResultCode OBJECT_NOT_FOUND{"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001u};
constexpr ResultCode INVALID_VM_STATE{"VBOX_E_INVALID_VM_STATE", 0x80bb0002u};
constexpr ResultCode FILE_ERROR{"VBOX_E_FILE_ERROR", 0x80bb0004u};
constexpr ResultCode INVALID_OBJECT_STATE{"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007u};
constexpr ResultCode XML_ERROR{"VBOX_E_XML_ERROR", 0x80bb000au};
constexpr ResultCode OBJECT_IN_USE{"VBOX_E_OBJECT_IN_USE", 0x80bb000cu};

// Appends a report in VirtualBox's shape and returns the exit status 1:
//   VBoxManage: error: <message>
//   VBoxManage: error: Details: code <name> (0x80bb0001), component <component>, ...
int vbox_error(std::string& out, const std::string& message, const ResultCode& code,
               const char* component = "MachineWrap");
// The same for the errors VirtualBox reports in words alone, without a code:
//   VBoxManage: error: <message>
int vbox_error_without_code(std::string& out, const std::string& message);
// What VirtualBox on Linux prints when its service cannot be reached (no
// VBoxSVC, or it did not answer); exit status 1.
int service_unreachable(std::string& out);

// "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
const char* progress_bar();

// A new random UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid();

// "YYYY-MM-DDThh:mm:ss.nnnnnnnnn" (UTC) of an epoch time.
std::string iso_time(double epoch_seconds);
// "hh:mm:ss.uuuuuu" of a duration: VirtualBox's log line stamp.
std::string log_stamp(double seconds);

// One argument as written in the call log: bare when it holds only
// [A-Za-z0-9_./:,=+@%-] and is not empty, otherwise in double quotes with
// backslash, quote, line feed, carriage return and tab escaped.
std::string quote_argument(const std::string& arg);
// Arguments quoted and joined by single spaces.
std::string quote_arguments(const std::vector<std::string>& args);
// Splits a line into words at blanks; a double-quoted span is one word (with
// the escapes of quote_argument). False when a quote is not closed.
bool split_words(const std::string& line, std::vector<std::string>& words);

// True when text matches pattern, where '*' stands for any run of characters.
bool glob_match(const std::string& pattern, const std::string& text);

// Lower-case copy.
std::string lower(const std::string& text);

}  // namespace vboxstandin
