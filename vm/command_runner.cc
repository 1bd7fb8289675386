/*
 * Builds VBoxManage command lines from templates and reduces the tool's output to one result code.
 * Output pieces enter through OUTPUT_CAPTURE::add, which passes them to the scanner before storing
 * them. The scanner feeds the whole stream to one pair of searchers and the text of error lines to
 * another, and result_code picks between the pairs once the exit status is known. Match progress
 * survives between calls, so pieces must arrive in order and the code is final only after the last
 * one.
 */
#include "vm/command_runner.h"

#include <cstring>

#include "lib/error_codes.h"

const char* const SESSION_LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZORVA cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const COMMUNICATION_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

namespace {

// The start of every error line VBoxManage prints.
const char kErrorPrefix[] = "VBoxManage: error:";
// Leaves out the terminating null that sizeof counts: 19 - 1 = 18 characters to match.
const size_t kErrorPrefixLength = sizeof kErrorPrefix - 1;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every "<name>" of word that has a value; values are not scanned again.
std::string fill_in(const std::string& word, const VBOX_COMMAND::VALUES& values) {
  // Copies the text between placeholders as it goes. A "<" without a later ">" ends the search and
  // the rest is kept as written; if a name is listed twice, its first value wins.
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

// The template is split into words before values are filled in, so a value cannot split an
// argument: modifyvm "<vm>" with vm = "my box" gives the two arguments modifyvm and my box, and
// the text modifyvm "my box". A quote opens a span only at the start of a word. Pieces are joined
// in the text without a separator, so the earlier one needs its trailing space.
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
      // An unclosed quote takes the rest of the template as one argument.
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

// Not idempotent: a second call puts the program in front twice.
void VBOX_COMMAND::add_program_prefix() {
  args.insert(args.begin(), {"VBoxManage", "-q"});
  text = "VBoxManage -q " + text;
}

VBOX_COMMAND VBOX_COMMAND::with_program_prefix() const {
  VBOX_COMMAND full = *this;
  full.add_program_prefix();
  return full;
}

// The table says how much of a partial match survives a mismatch. For "RPC_S_SERVER_UNAVAILABLE",
// entry 9 is 1, because "RPC_S_SER" ends in the "R" it starts with; a "P" arriving next therefore
// continues as "RP" and a real match beginning there is not lost.
RESULT_SCANNER::TEXT_MATCHER::TEXT_MATCHER(const char* text)
    : text_(text), fallback_(text_.size() + 1, 0) {
  // fallback_[i]: the longest proper border of the first i characters.
  for (size_t i = 2; i <= text_.size(); ++i) {
    size_t k = fallback_[i - 1];
    while (k > 0 && text_[k] != text_[i - 1]) k = fallback_[k];
    if (text_[k] == text_[i - 1]) ++k;
    fallback_[i] = k;
  }
}

bool RESULT_SCANNER::TEXT_MATCHER::feed(const char* data, size_t size, size_t& used) {
  size_t i = 0;
  while (i < size) {
    if (matched_ == 0) {
      const void* first = memchr(data + i, text_[0], size - i);
      if (!first) break;
      i = static_cast<size_t>(static_cast<const char*>(first) - data);
    }
    const char c = data[i++];
    while (matched_ > 0 && text_[matched_] != c) matched_ = fallback_[matched_];
    if (text_[matched_] == c) ++matched_;
    if (matched_ == text_.size()) {
      // Falling back keeps matched_ below the text's length, so text_[matched_] is a valid
      // character to compare on the next call.
      matched_ = fallback_[matched_];
      seen_ = true;
      // Just past the match, so the caller can go on with the bytes that follow it.
      used = i;
      return true;
    }
  }
  used = size;
  return false;
}

// Moves from SEEKING to DIGITS to DONE and never back, so later numbers are ignored. A piece may
// end inside "(0x" or between digits; the next one resumes there.
void RESULT_SCANNER::CODE_READER::feed(const char* data, size_t size) {
  size_t i = 0;
  while (i < size && state_ != DONE) {
    if (state_ == SEEKING) {
      size_t used = 0;
      if (opening_.feed(data + i, size - i, used)) state_ = DIGITS;
      i += used;
      continue;
    }
    int digit = hex_digit(data[i++]);
    if (digit < 0) {
      state_ = DONE;
      break;
    }
    value_ = value_ * 16 + static_cast<uint64_t>(digit);
    // Without this cap a long run of digits would overflow 64 bits and could wrap to a believable
    // code. Nine or more significant digits end as 0xFFFFFFFF in code().
    if (value_ > 0xFFFFFFFFu) value_ = 0x100000000ull;  // saturates, stays bounded
  }
}

int32_t RESULT_SCANNER::CODE_READER::code() const {
  uint64_t value = value_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : value_;
  // Keeps the bit pattern, so 0x80BB0007 comes out as -2135228409, the form of the VBOX_E
  // constants.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void RESULT_SCANNER::feed_until_seen(TEXT_MATCHER& matcher, const char* data, size_t size) {
  size_t used = 0;
  if (!matcher.seen()) matcher.feed(data, size, used);
}

void RESULT_SCANNER::add(const char* data, size_t size) {
  any_code_.feed(data, size);
  feed_until_seen(any_rpc_, data, size);
  size_t i = 0;
  while (i < size) {
    const void* newline = memchr(data + i, '\n', size - i);
    // The newline belongs to its line: fed to error_code_, it ends an unfinished number, so digits
    // opening the next error line cannot be added to it.
    const size_t line_end =
        newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
    // The start of a line (which may have begun in an earlier piece) decides
    // whether it is an error line.
    while (!in_error_line_ && line_may_be_error_ && i < line_end) {
      if (data[i] != kErrorPrefix[line_position_]) {
        line_may_be_error_ = false;
        break;
      }
      ++i;
      if (++line_position_ == kErrorPrefixLength) {
        in_error_line_ = true;
        error_line_seen_ = true;
      }
    }
    // Here i stands just behind the prefix, or at the start of the piece when the error line began
    // in an earlier one.
    if (in_error_line_) {
      error_code_.feed(data + i, line_end - i);
      feed_until_seen(error_rpc_, data + i, line_end - i);
    }
    i = line_end;
    if (newline) {
      line_position_ = 0;
      line_may_be_error_ = true;
      in_error_line_ = false;
    }
  }
}

// An error line means failure even with exit status 0. A "(0x" in an error line counts as found
// even without digits, so any_code_ is then not consulted, and the resulting 0 becomes
// ERR_BAD_RESULT_STATE like any failure without a code.
int32_t RESULT_SCANNER::result_code(bool exit_ok) const {
  if (exit_ok && !error_line_seen_) return 0;
  int32_t code = 0;
  if (error_code_.found()) {
    code = error_code_.code();
  } else if (!exit_ok) {
    code = any_code_.code();
  }
  if (error_rpc_.seen() || (!exit_ok && any_rpc_.seen())) code = VBOX_E_RPC_UNAVAILABLE;
  return code != 0 ? code : ERR_BAD_RESULT_STATE;
}

int32_t parse_result_code(const std::string& output, bool exit_ok) {
  RESULT_SCANNER scanner;
  scanner.add(output.data(), output.size());
  return scanner.result_code(exit_ok);
}

void OUTPUT_CAPTURE::add(const char* data, size_t size) {
  scanner_.add(data, size);
  CHILD_OUTPUT::add(data, size);
}

bool is_service_unreachable(int32_t code, const std::string& output) {
  if (code == VBOX_E_NO_SERVICE) return true;
  return code == VBOX_E_FACTORY_NOT_REGISTERED &&
         output.find("Failed to create the VirtualBox object!") != std::string::npos;
}

std::vector<const char*> vboxmanage_environment(const char* const* environment) {
  std::vector<const char*> result;
  // A null environment is accepted and gives just LC_ALL=C and the closing null.
  for (const char* const* entry = environment; entry && *entry; ++entry) {
    const char* e = *entry;
    // Every setting of the locale goes; LC_ALL=C then rules alone.
    if (strncmp(e, "LC_", 3) == 0 || strncmp(e, "LANG=", 5) == 0 ||
        strncmp(e, "LANGUAGE=", 9) == 0) {
      continue;
    }
    result.push_back(e);
  }
  result.push_back("LC_ALL=C");
  result.push_back(nullptr);
  return result;
}

void add_note_once(std::string& notes, const char* note, const char* key) {
  // The key must be text that occurs in the note; otherwise the note would be added again on each
  // call.
  if (notes.find(key) == std::string::npos) notes += note;
}
