// Readers for small XML-like texts searched one line or one message at a
// time (shared-memory channel messages, link files, single lines of
// init_data.xml), the entity decoder they and the XML scanner share, and a
// verbatim copy of one element of an open file.
#pragma once

#include <cstdio>
#include <string>

// Each line reader finds the first occurrence of its tag text (the opening tag
// with its angle brackets, "<wss>") and converts what follows it. None writes
// its target when it returns false.

// The integer right after the tag, in C syntax (sign, 0x hexadecimal, leading
// 0 octal); false when the tag is absent or the value is out of range.
bool line_int(const char* line, const char* tag, int& value);
// The number right after the tag; false when absent, out of range or not
// finite.
bool line_double(const char* line, const char* tag, double& value);
// name is the bare element name: <name/> and <name /> give true, <name>N</name>
// gives N != 0.
bool line_bool(const char* line, const char* name, bool& value);
// The text between the end of the opening tag and the next '<', at most len-1
// characters of it, whitespace-stripped and with entities decoded.
bool line_text(const char* line, const char* tag, char* buf, int len);
// line_text of at most 1023 characters into a string.
bool line_string(const char* line, const char* tag, std::string& value);

// The value between the double quotes after the attribute name in raw
// attribute text (name="home" gives home); the empty text when there is none.
void line_attr(const char* attrs, const char* name, char* buf, int len);

// Copies the element `name` of an open file, from the current position to its
// end tag, into a new text from malloc() (the caller frees it):
// "<name>\n", the lines in between as they stand, "</name>\n". Returns 0,
// ERR_MALLOC, or ERR_XML_PARSE when the end tag never comes; text is left
// unset on an error.
int copy_element_lines(FILE* file, const char* name, char*& text);

// Decodes &lt; &gt; &quot; &apos; &amp; and decimal &#N; references in place
// (a code above 255 keeps its low 8 bits); any other '&' stays as it is.
void xml_unescape(char* buf);
