/*
 * Turns the words of a guest_agent element into settings in an AGENT_CONFIG. parse_agent_config
 * cuts the element's body into words and splits each at its first '='; apply_word picks the
 * setting by its key, checks the value with the helpers before it and stores it. Words take effect
 * in order, so a repeated key keeps its last value, except that fetch words add up. The first word
 * refused ends the reading.
 */
#include "tools/guest/agent_config.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace {

// strtod also accepts "nan" and "inf"; both fail the range test, as do negative numbers and text
// left over after the number.
bool read_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return *end == '\0' && value >= 0 && value < 1e9;
}

// The agent adds ".tmp" to this name for its temporary file, so the limit leaves room for a
// suffix.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.size() < 200;
}

// "ADDRESS:PORT" with a dotted IPv4 address and a port of 1 to 65535.
bool address_and_port(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr address{};
  double port = 0;
  // The range is tested before the cast to int, which drops a fraction: 80.5 becomes 80, differs
  // and is refused.
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) == 1 &&
         read_number(text.substr(colon + 1), port) && port >= 1 && port <= 65535 &&
         port == static_cast<int>(port);
}

bool apply_word(const std::string& key, const std::string& value, AGENT_CONFIG& config) {
  // Numbers are read into this local first, so a refused value leaves config as it was.
  double number = 0;
  if (key == "run") {
    if (!read_number(value, number)) return false;
    config.run_seconds = number;
  } else if (key == "end") {
    if (value == "poweroff") {
      config.end = AGENT_END::POWER_OFF;
    } else if (value.compare(0, 5, "exit:") == 0 && read_number(value.substr(5), number) &&
               number <= 255 && number == static_cast<int>(number)) {
      config.end = AGENT_END::EXIT_CODE;
      config.exit_code = static_cast<int>(number);
    } else {
      return false;
    }
  } else if (key == "fraction" || key == "trickle") {
    if (!plain_file_name(value)) return false;
    (key == "fraction" ? config.fraction_file : config.trickle_file) = value;
  } else if (key == "trickle_after" || key == "fetch_every") {
    if (!read_number(value, number)) return false;
    (key == "trickle_after" ? config.trickle_after : config.fetch_every) = number;
  } else if (key == "busy" || key == "hold_share" || key == "guest_job" || key == "network") {
    if (value != "0" && value != "1") return false;
    bool& flag = key == "busy"         ? config.busy
                 : key == "hold_share" ? config.hold_share
                 : key == "guest_job"  ? config.guest_job
                                       : config.network;
    flag = value == "1";
  } else if (key == "fetch") {
    if (!address_and_port(value)) return false;
    config.fetches.push_back(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parse_agent_config(const std::string& text, AGENT_CONFIG& config, std::string& error) {
  static const std::string open_tag = "<guest_agent>";
  size_t start = text.find(open_tag);
  if (start == std::string::npos) return true;
  start += open_tag.size();
  size_t stop = text.find("</guest_agent>", start);
  // Without a closing tag the body runs to the end of the text.
  std::string body =
      text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);

  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find_first_of(" \t\r\n;", pos);
    if (end == std::string::npos) end = body.size();
    std::string word = body.substr(pos, end - pos);
    // Steps over the separator; two in a row, such as "; ", give an empty word, which is skipped.
    pos = end + 1;
    if (word.empty()) continue;
    size_t equals = word.find('=');
    if (equals == std::string::npos ||
        !apply_word(word.substr(0, equals), word.substr(equals + 1), config)) {
      error = word;
      return false;
    }
  }
  return true;
}
