#include "vm/command_runner.h"

#include <cstring>

const char* const SESSION_LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZORVA cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const COMMUNICATION_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

namespace {

const char kRpcUnavailable[] = "RPC_S_SERVER_UNAVAILABLE";
// Bytes of a code text kept at most: more hexadecimal digits than a 32-bit
// value can hold saturate anyway.
const size_t kCodeTextLength = 32;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keeps "0x" and the digits that matter: the text ends at the first byte that
// is not a digit, and leading zeros do not change the value.
void compact_code_text(std::string& code_text, bool& done) {
  size_t digits_end = 2;
  while (digits_end < code_text.size() && is_hex_digit(code_text[digits_end])) ++digits_end;
  if (digits_end < code_text.size()) {
    code_text.resize(digits_end);
    done = true;
  }
  size_t first = 2;
  while (first + 1 < code_text.size() && code_text[first] == '0') ++first;
  code_text.erase(2, first - 2);
  if (code_text.size() > kCodeTextLength) {
    code_text.resize(kCodeTextLength);  // saturates when read
    done = true;
  }
}

// Replaces every "<name>" of word that has a value; values are not scanned again.
std::string fill_in(const std::string& word, const VBOX_COMMAND::VALUES& values) {
  std::string result;
  size_t pos = 0;
  while (pos < word.size()) {
    size_t open = word.find('<', pos);
    if (open == std::string::npos) break;
    size_t close = word.find('>', open + 1);
    if (close == std::string::npos) break;
    std::string name = word.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    for (const auto& entry : values) {
      if (entry.first == name) {
        value = &entry.second;
        break;
      }
    }
    result.append(word, pos, open - pos);
    if (value) {
      result += *value;
    } else {
      result.append(word, open, close + 1 - open);
    }
    pos = close + 1;
  }
  result.append(word, pos, std::string::npos);
  return result;
}

}  // namespace

VBOX_COMMAND& VBOX_COMMAND::append(const std::string& command_template, const VALUES& values) {
  size_t i = 0;
  const size_t n = command_template.size();
  while (i < n) {
    if (command_template[i] == ' ') {
      text += ' ';
      ++i;
      continue;
    }
    if (command_template[i] == '"') {
      size_t close = command_template.find('"', i + 1);
      if (close == std::string::npos) close = n;
      std::string value = fill_in(command_template.substr(i + 1, close - i - 1), values);
      args.push_back(value);
      text += '"';
      text += value;
      text += '"';
      i = close < n ? close + 1 : n;
      continue;
    }
    size_t end = command_template.find(' ', i);
    if (end == std::string::npos) end = n;
    std::string value = fill_in(command_template.substr(i, end - i), values);
    args.push_back(value);
    text += value;
    i = end;
  }
  return *this;
}

void VBOX_COMMAND::add_program_prefix() {
  args.insert(args.begin(), {"VBoxManage", "-q"});
  text = "VBoxManage -q " + text;
}

VBOX_COMMAND VBOX_COMMAND::with_program_prefix() const {
  VBOX_COMMAND full = *this;
  full.add_program_prefix();
  return full;
}

int32_t parse_hex_code(const std::string& text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  uint64_t value = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    any = true;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) value = 0x1FFFFFFFFull;  // saturates, stays bounded
  }
  if (!any) return 0;
  if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

namespace {

// The text from the "0" of the first "(0x" to the next ")" or the end; false
// when there is no "(0x".
bool find_code_text(const std::string& output, std::string& code_text) {
  size_t at = output.find("(0x");
  if (at == std::string::npos) return false;
  size_t start = at + 1;
  size_t close = output.find(')', start);
  code_text = output.substr(start, close == std::string::npos ? std::string::npos : close - start);
  return true;
}

}  // namespace

int32_t parse_result_code(const std::string& output) {
  int32_t code = 0;
  std::string code_text;
  if (find_code_text(output, code_text)) code = parse_hex_code(code_text);
  if (output.find(kRpcUnavailable) != std::string::npos) code = VBOX_E_RPC_UNAVAILABLE;
  return code;
}

void OUTPUT_CAPTURE::add(const char* data, size_t size) {
  seen_ += size;
  size_t room = kept_.size() < limit_ ? limit_ - kept_.size() : 0;
  size_t keep = size < room ? size : room;
  kept_.append(data, keep);
  if (keep == size) return;

  // Dropped bytes: look for the two texts the result code depends on, also
  // across the border between pieces, with a bounded window.
  const size_t carry_length = sizeof(kRpcUnavailable);
  if (seen_ - size <= limit_ && carry_.empty()) {
    // First dropped bytes: a text may begin in the kept part.
    carry_ = kept_.size() > carry_length ? kept_.substr(kept_.size() - carry_length) : kept_;
  }
  std::string window = carry_;
  window.append(data + keep, size - keep);
  if (!dropped_rpc_ && window.find(kRpcUnavailable) != std::string::npos) dropped_rpc_ = true;
  if (!dropped_code_done_) {
    size_t from = 0;
    if (dropped_code_.empty()) {
      size_t at = window.find("(0x");
      if (at != std::string::npos) {
        dropped_code_ = "0x";
        from = at + 3;
      }
    } else {
      from = carry_.size();  // a code text begun in an earlier piece continues here
    }
    if (!dropped_code_.empty()) {
      size_t close = window.find(')', from);
      size_t end = close == std::string::npos ? window.size() : close;
      dropped_code_.append(window, from, end - from);
      if (close != std::string::npos) dropped_code_done_ = true;
      compact_code_text(dropped_code_, dropped_code_done_);
    }
  }
  carry_ = window.size() > carry_length ? window.substr(window.size() - carry_length) : window;
}

int32_t OUTPUT_CAPTURE::result_code() const {
  if (!truncated()) return parse_result_code(kept_);
  int32_t code = 0;
  std::string code_text;
  if (find_code_text(kept_, code_text)) {
    code = parse_hex_code(code_text);
  } else if (!dropped_code_.empty()) {
    code = parse_hex_code(dropped_code_);
  }
  if (dropped_rpc_ || kept_.find(kRpcUnavailable) != std::string::npos) {
    code = VBOX_E_RPC_UNAVAILABLE;
  }
  return code;
}

void add_note_once(std::string& notes, const char* note, const char* key) {
  if (notes.find(key) == std::string::npos) notes += note;
}
