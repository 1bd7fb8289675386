#include "qemu/disk_image.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// True when the object, or any object inside it, has the key: a format's
// details ("format-specific") name a data file or extents at any depth.
bool has_key_anywhere(const json& value, const char* key) {
  if (value.is_object()) {
    if (value.contains(key)) return true;
    for (const auto& member : value.items())
      if (has_key_anywhere(member.value(), key)) return true;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (has_key_anywhere(element, key)) return true;
  }
  return false;
}

// qemu-img 8.0 and later list an image's child nodes; a plain image has one,
// its protocol node "file": the file itself, with no children of its own.
// Any other child is another file the image is made of.
bool children_are_only_the_file_itself(const json& info) {
  auto children = info.find("children");
  if (children == info.end()) return true;
  if (!children->is_array() || children->size() > 1) return false;
  for (const json& child : *children) {
    if (!child.is_object() || child.value("name", json()) != "file") return false;
    auto node = child.find("info");
    if (node == child.end() || !node->is_object()) return false;
    if (node->value("format", json()) != "file") return false;
    auto grandchildren = node->find("children");
    if (grandchildren != node->end() && !(grandchildren->is_array() && grandchildren->empty()))
      return false;
  }
  return true;
}

}  // namespace

std::string disk_image_refusal(const std::string& info_json, const std::string& expected_format) {
  json info = json::parse(info_json, nullptr, false);
  if (!info.is_object()) return "qemu-img gave no description of it";
  auto format = info.find("format");
  if (format == info.end() || !format->is_string()) return "qemu-img could not tell its format";
  if (format->get<std::string>() != expected_format) {
    return "it is a " + format->get<std::string>() + " image, not " + expected_format;
  }
  if (info.contains("backing-filename") || info.contains("full-backing-filename"))
    return "it names a backing file";
  if (has_key_anywhere(info, "data-file")) return "it names an external data file";
  // A VMDK's extents, or any other image made of further files.
  if (has_key_anywhere(info, "extents") || !children_are_only_the_file_itself(info))
    return "it is made of further files";
  return "";
}
