#include "tools/client/client_record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

RecordFields record_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Whole numbers up to 2^53 are exact in a double and in an integer alike.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value))
    return static_cast<long long>(value);
  return value;
}

// Works in one pass, so replaced text is not read again: &amp;lt; becomes &lt; and stays so.
// Unknown entities and a lone ampersand are copied unchanged.
std::string xml_unescape(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        size_t n = std::char_traits<char>::length(e.entity);
        if (text.compare(i, n, e.entity) == 0) {
          out += e.c;
          i += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

RecordFields message_fields(const std::string& text) {
  RecordFields fields = RecordFields::object();
  std::set<std::string> seen;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    size_t close = text.find('>', i);
    if (close == std::string::npos) break;
    if (text[i + 1] == '/' || text[i + 1] == '?' || text[i + 1] == '!') {
      i = close + 1;
      continue;
    }
    bool empty = text[close - 1] == '/';
    std::string name = text.substr(i + 1, close - i - 1 - (empty ? 1 : 0));
    size_t blank = name.find_first_of(" \t\r\n");
    if (blank != std::string::npos) name.erase(blank);
    if (name.empty()) {
      i = close + 1;
      continue;
    }
    if (empty) {
      if (seen.insert(name).second) fields[name] = true;
      i = close + 1;
      continue;
    }
    std::string end_tag = "</" + name + ">";
    size_t end = text.find(end_tag, close + 1);
    if (end == std::string::npos) {
      i = close + 1;
      continue;
    }
    std::string value = text.substr(close + 1, end - close - 1);
    i = end + end_tag.size();
    if (!seen.insert(name).second) continue;
    // Decimal numbers only: "0x10" stays the text it is.
    char* stop = nullptr;
    errno = 0;
    double number = strtod(value.c_str(), &stop);
    bool numeric = !value.empty() && stop && *stop == '\0' && errno == 0 && std::isfinite(number) &&
                   value.find_first_of(" \t\nxX") == std::string::npos;
    fields[name] = numeric ? record_number(number) : RecordFields(xml_unescape(value));
  }
  return fields;
}

Recorder::~Recorder() {
  if (file_ && owned_) fclose(file_);
}

bool Recorder::open(const std::string& path) {
  if (path.empty()) return true;
  if (path == "-") {
    file_ = stdout;
    return true;
  }
  // The e flag sets close-on-exec, so a program started by exec does not inherit the record.
  file_ = fopen(path.c_str(), "we");
  owned_ = file_ != nullptr;
  return file_ != nullptr;
}

void Recorder::write(double seconds, const std::string& event, const RecordFields& fields) {
  if (!file_) return;
  RecordFields line = {{"t", record_number(std::round(seconds * 1000) / 1000)}, {"event", event}};
  for (const auto& field : fields.items()) line[field.key()] = field.value();
  std::string text = line.dump(-1, ' ', false, RecordFields::error_handler_t::replace);
  fprintf(file_, "%s\n", text.c_str());
  fflush(file_);
}
