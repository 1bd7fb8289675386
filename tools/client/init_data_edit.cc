/*
 * Edits XML text in place by offsets instead of building a tree. A single scan walks the tags with
 * a stack of open names, noting where each direct child of app_init_data begins and ends and where
 * the root's closing tag starts. The editing functions then splice the string at those offsets, so
 * a layout holds only for the exact text it was scanned from. If the scan fails, the text stays
 * untouched and the error tells why.
 */
#include "tools/client/init_data_edit.h"

#include <cstring>
#include <vector>

namespace {

// One element directly under the root: [begin, end) covers its start tag to
// its end tag, or the empty-element tag.
struct TopElement {
  std::string name;
  size_t begin;
  size_t end;
};

struct Layout {
  std::vector<TopElement> elements;
  size_t root_close = std::string::npos;  // offset of "</app_init_data"
};

bool name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

// Offset just past the '>' that closes the tag at `at`, quotes respected.
size_t tag_end(const std::string& s, size_t at) {
  // Holds the quote character while inside an attribute value, else 0. In <a b=">"> the first '>'
  // is therefore passed over and the second one ends the tag.
  char quote = 0;
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (quote) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (s[i] == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// Succeeds only on reaching the root's closing tag, so whatever follows that tag is not examined.
bool scan(const std::string& s, Layout& out, std::string& error) {
  std::vector<std::string> open;
  size_t i = 0;
  TopElement current{};
  auto skip_to = [&](const char* marker) {
    size_t at = s.find(marker, i);
    if (at == std::string::npos) return false;
    i = at + strlen(marker);
    return true;
  };
  while ((i = s.find('<', i)) != std::string::npos) {
    size_t start = i;
    // Tag-like text inside a comment, CDATA section or processing instruction must not reach the
    // stack. An unclosed one leaves the loop and ends in the error at the bottom.
    if (s.compare(i, 4, "<!--") == 0) {
      if (!skip_to("-->")) break;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      if (!skip_to("]]>")) break;
      continue;
    }
    if (s.compare(i, 2, "<?") == 0) {
      if (!skip_to("?>")) break;
      continue;
    }
    size_t end = tag_end(s, i);
    if (end == std::string::npos) {
      error = "init data: a tag is not closed";
      return false;
    }
    // Comments and CDATA sections also start with "<!", so this test must come after theirs: they
    // may contain a '>' before their real end.
    if (s.compare(i, 2, "<!") == 0) {
      i = end;
      continue;
    }
    bool closing = s[i + 1] == '/';
    size_t n = i + (closing ? 2 : 1);
    size_t name_end = n;
    while (name_end < s.size() && name_char(s[name_end])) ++name_end;
    std::string name = s.substr(n, name_end - n);
    bool empty = !closing && s[end - 2] == '/';
    i = end;
    if (name.empty()) {
      error = "init data: a tag has no name";
      return false;
    }
    if (closing) {
      if (open.empty() || open.back() != name) {
        error = "init data: </" + name + "> does not close an open element";
        return false;
      }
      open.pop_back();
      if (open.empty()) {
        out.root_close = start;
        return true;
      }
      // One name left on the stack means a direct child has just ended. In
      // <app_init_data><a><b/></a></app_init_data>, <b/> is met with two names open and is not
      // stored, while </a> leaves one and stores a.
      if (open.size() == 1) {
        current.end = end;
        out.elements.push_back(current);
      }
      continue;
    }
    if (open.empty() && name != "app_init_data") {
      error = "init data: the root element is not app_init_data";
      return false;
    }
    if (open.size() == 1) current = TopElement{name, start, end};
    if (empty) {
      if (open.size() == 1) out.elements.push_back(current);
      if (open.empty()) {
        error = "init data: the root element is empty";
        return false;
      }
      continue;
    }
    open.push_back(name);
  }
  error = open.empty() ? "init data: no app_init_data element" : "init data: no </app_init_data>";
  return false;
}

// Removes [begin, end) and the line break right after it, if any.
void cut(std::string& s, size_t begin, size_t end) {
  if (end < s.size() && s[end] == '\n') ++end;
  s.erase(begin, end - begin);
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  // Each input character is looked at once, so the '&' of an entity just written is not escaped
  // again; "&lt;" in the input becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool set_init_element(std::string& xml, const std::string& key, const std::string& content,
                      std::string& error) {
  Layout layout;
  if (!scan(xml, layout, error)) return false;
  std::string element = "<" + key + ">" + content + "</" + key + ">";
  bool placed = false;
  // Back to front, so that earlier offsets stay valid.
  for (size_t k = layout.elements.size(); k-- > 0;) {
    const TopElement& e = layout.elements[k];
    if (e.name != key) continue;
    bool first = true;
    // Of several elements with this key, only the first in the text takes the new content; the
    // later ones, met earlier in this backward walk, are cut.
    for (size_t j = 0; j < k; ++j)
      if (layout.elements[j].name == key) first = false;
    if (first) {
      xml.replace(e.begin, e.end - e.begin, element);
      placed = true;
    } else {
      cut(xml, e.begin, e.end);
    }
  }
  if (!placed) {
    // Nothing was replaced or cut if no element matched, so the offset from the scan is still
    // right here.
    size_t at = layout.root_close;
    // Keep the closing tag on a line of its own.
    std::string line = element + "\n";
    if (at > 0 && xml[at - 1] != '\n') line = "\n" + line;
    xml.insert(at, line);
  }
  return true;
}

bool remove_init_element(std::string& xml, const std::string& key, std::string& error) {
  Layout layout;
  if (!scan(xml, layout, error)) return false;
  for (size_t k = layout.elements.size(); k-- > 0;)
    if (layout.elements[k].name == key) cut(xml, layout.elements[k].begin, layout.elements[k].end);
  return true;
}

std::string link_file_text(const std::string& physical_path) {
  return "<soft_link>" + xml_escape(physical_path) + "</soft_link>\n";
}
