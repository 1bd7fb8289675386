// Rewrites the top-level elements of an init_data.xml text: the client
// stand-in starts from the fixture and sets, replaces or drops elements, and
// writes link files for logical names. Pure text functions.
#pragma once

#include <string>

// &, < and > (and quotes) as XML entities.
std::string xml_escape(const std::string& text);

// Sets the element `key` directly under <app_init_data> to `content` (already
// XML: escape plain text first). A later duplicate of the element is dropped,
// so that a reader that keeps the last occurrence sees the same value. A
// missing element is added just before </app_init_data>. False with a message
// when the text has no app_init_data root or its elements do not nest.
bool set_init_element(std::string& xml, const std::string& key, const std::string& content,
                      std::string& error);

// Drops every element `key` directly under the root; true if the text is
// well formed, whether or not it held one.
bool remove_init_element(std::string& xml, const std::string& key, std::string& error);

// The first line of a link file for a physical path.
std::string link_file_text(const std::string& physical_path);
